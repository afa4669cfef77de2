/*
 * Implements a small built-in driver whose single dispatch routine records and answers each
 * request sent to its device. Reads are parked in `held` until a test releases them or their
 * cancel routine runs; the other requests complete inside the dispatch routine. One mutex guards
 * both `held` and `seen`, and it is let go before a request is completed. CreateTestDevice comes
 * first, as it empties both lists and sets up the device.
 */
#include "test_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kernel/loader.h"

namespace win32_test {
namespace {

std::mutex lock;
std::vector<PIRP> held;
std::vector<UCHAR> seen;

// Fills in the result before completing, since the request no longer belongs to the driver
// afterwards. The status returned comes from the argument, not from the request.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void NTAPI CancelHeld(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered with the cancel spin lock held and must release it, at the IRQL
  // saved in the request.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    std::lock_guard guard(lock);
    // Does nothing if ReleaseHeldRead has already taken the request off the list.
    std::erase(held, irp);
  }
  Complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  {
    std::lock_guard guard(lock);
    seen.push_back(location->MajorFunction);
  }
  switch (location->MajorFunction) {
    case IRP_MJ_PNP:
      switch (location->MinorFunction) {
        case IRP_MN_START_DEVICE: case IRP_MN_QUERY_REMOVE_DEVICE: case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE: case IRP_MN_SURPRISE_REMOVAL:
          return Complete(irp, STATUS_SUCCESS);
        default: {  // not ours to answer: the status stays as it came
          // Copied out first, as the request may be gone once it is completed.
          const NTSTATUS status = irp->IoStatus.Status;
          IoCompleteRequest(irp, IO_NO_INCREMENT);
          return status;
        }
      }
    case IRP_MJ_READ:
      // Goes together with returning STATUS_PENDING, and is done before another thread can find
      // the request in `held`.
      IoMarkIrpPending(irp);
      IoSetCancelRoutine(irp, CancelHeld);
      {
        std::lock_guard guard(lock);
        held.push_back(irp);
      }
      return STATUS_PENDING;
    case IRP_MJ_DEVICE_CONTROL: {
      // Answers "pong" into a buffered request's output.
      const ULONG room = location->Parameters.DeviceIoControl.OutputBufferLength;
      // Room for 2 bytes gets "po"; room for 16 gets the 4 letters without a terminator.
      const ULONG length = std::min<ULONG>(room, 4);
      std::memcpy(irp->AssociatedIrp.SystemBuffer, "pong", length);
      return Complete(irp, STATUS_SUCCESS, length);
    }
    case IRP_MJ_WRITE:
      return Complete(irp, STATUS_SUCCESS, location->Parameters.Write.Length);
    default:
      return Complete(irp, STATUS_SUCCESS);
  }
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& function : driver->MajorFunction) function = Dispatch;
  return STATUS_SUCCESS;
}

}  // namespace

TestDevice CreateTestDevice() {
  {
    std::lock_guard guard(lock);
    held.clear();
    seen.clear();
  }
  PDRIVER_OBJECT driver = kernel::CreateBuiltinDriver("w32devdrv", Entry);
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\w32dev");
  RtlInitUnicodeString(&link, u"\\DosDevices\\w32dev");
  TestDevice device;
  EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device.pdo),
            STATUS_SUCCESS);
  device.pdo->Flags |= DO_BUFFERED_IO;
  // The driver has to clear this itself for a device created outside its entry routine; until then
  // the device can't be opened.
  device.pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  device.node = kernel::pnp::AddRootDevice(device.pdo, "w32dev");
  return device;
}

bool ReleaseHeldRead(const std::vector<uint8_t>& data, NTSTATUS status) {
  PIRP irp = nullptr;
  {
    std::lock_guard guard(lock);
    if (held.empty()) return false;
    irp = held.front();
    held.erase(held.begin());
  }
  // A null result means cancellation has already claimed the request. CancelHeld completes it, so
  // completing it here too would be a second time.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;  // being cancelled
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Data beyond what the read asked for is dropped: 10 bytes for a 4-byte read deliver 4.
  const ULONG length = std::min<ULONG>(location->Parameters.Read.Length, data.size());
  void* buffer = irp->AssociatedIrp.SystemBuffer != nullptr ? irp->AssociatedIrp.SystemBuffer
                                                            : irp->UserBuffer;
  if (NT_SUCCESS(status)) std::memcpy(buffer, data.data(), length);
  Complete(irp, status, NT_SUCCESS(status) ? length : 0);
  return true;
}

size_t HeldReads() {
  std::lock_guard guard(lock);
  return held.size();
}

// Returns a copy, which the caller can walk without the lock while requests go on arriving.
std::vector<UCHAR> SeenMajors() {
  std::lock_guard guard(lock);
  return seen;
}

}  // namespace win32_test
