// The requests the I/O manager builds for drivers: read, write and the like (synchronous, whose
// completion the I/O manager finishes and frees, or asynchronous, which the caller's completion
// routine frees), and device-control requests.
#include <algorithm>
#include <cstring>

#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "thread_completion.h"
#include "user_internal.h"

namespace kernel::io {
namespace {

// Builds IRPs whose next stack location is filled in for the first driver, and carries out the
// last step of their completion. A buffered request records its system buffer and output buffer in
// the IRP's header, which IrpLock guards. At completion TakeFinishLocked copies that record out
// under the lock, and FinishRequest works from the copy after the lock is dropped, either at once
// or in the requesting thread.
constexpr ULONG kSystemBufferTag = 0x66427349;  // "IsBf"
constexpr ULONG kMethodBuffered = 0;

// Returns null for a missing device, an injected fault or a failed allocation; the device is
// tested first because its StackSize sizes the IRP.
PIRP BuildFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                     PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb, bool synchronous,
                     const void* caller) {
  if (device == nullptr || ShouldFail(Fault::Irp, caller)) return nullptr;
  PIRP irp = AllocateIrp(device->StackSize, synchronous);
  if (irp == nullptr) return nullptr;
  // The IRP has not been sent yet, so the next location is the one the first driver will find as
  // its current one.
  PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
  first->MajorFunction = static_cast<UCHAR>(major);
  // For other major functions the buffer, length and offset are ignored.
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    // Read and Write share one layout.
    first->Parameters.Read.Length = length;
    if (offset != nullptr) first->Parameters.Read.ByteOffset = *offset;
    irp->UserBuffer = buffer;
    // This is the caller's own memory, so it is not recorded in the header as a buffer to be freed
    // at completion.
    irp->AssociatedIrp.SystemBuffer = buffer;
  }
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  return irp;
}

}  // namespace

// One buffer serves both directions, so it takes the larger length: 8 bytes in and 32 out give 32
// bytes, the first 8 copied from the input. Two zero lengths succeed without a buffer. On false
// the IRP is unchanged and still the caller's to release.
bool GiveSystemBuffer(PIRP irp, const void* input, ULONG input_length, PVOID output,
                      ULONG output_length) {
  const ULONG length = std::max(input_length, output_length);
  if (length == 0) return true;
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kSystemBufferTag);
  if (buffer == nullptr) return false;
  // Zeroed so that output bytes the driver counts but does not write go back as zeros, not as old
  // pool contents.
  std::memset(buffer, 0, length);
  if (input != nullptr) std::memcpy(buffer, input, input_length);
  irp->AssociatedIrp.SystemBuffer = buffer;
  // Taken only for the header's fields; the allocation and the copy are done before it.
  std::lock_guard guard(IrpLock());
  IrpHeader* header = FindIrp(irp);
  header->system_buffer = buffer;
  header->user_output = output;
  header->user_output_length = output_length;
  return true;
}

namespace {

// The buffered answer copied back into the requester's buffer, and the system buffer freed.
void CopyBack(PIRP irp, PVOID system_buffer, PVOID user_output, ULONG user_output_length) {
  if (system_buffer == nullptr) return;
  // Success and warnings (a partial answer) go back; errors do not.
  if (user_output != nullptr && (static_cast<ULONG>(irp->IoStatus.Status) >> 30) != 3) {
    // The smaller count wins: with room for 16 bytes and Information at 40, 16 are copied, which
    // also stays within the system buffer.
    std::memcpy(user_output, system_buffer,
                std::min<ULONG>(user_output_length, irp->IoStatus.Information));
  }
  ExFreePoolWithTag(system_buffer, kSystemBufferTag);
}

// The part of a completion that runs in the requester's context: the answer, its
// IO_STATUS_BLOCK and event, and the IRP freed when the I/O manager built it.
void FinishInRequester(PIRP irp, PVOID system_buffer, PVOID user_output,
                       ULONG user_output_length, bool free_it) {
  CopyBack(irp, system_buffer, user_output, user_output_length);
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // Fetched before the release, after which the IRP must not be read.
  PKEVENT event = irp->UserEvent;
  if (free_it) ReleaseIrp(irp);
  // Signalled last, because a woken waiter may at once reuse the output buffer and the status
  // block, which SendSynchronous keeps on its stack.
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// Call with IrpLock held, before the IRP can be released.
RequestFinish TakeFinishLocked(IrpHeader& header) {
  RequestFinish finish;
  finish.system_buffer = header.system_buffer;
  finish.user_output = header.user_output;
  finish.user_output_length = header.user_output_length;
  // Ownership moves to the returned record, so a second take from this header cannot free the
  // buffer again.
  header.system_buffer = nullptr;
  finish.free_it = header.freed_at_completion;
  finish.user_request = header.user_request;
  finish.sent_to = header.sent_to;
  return finish;
}

void FinishRequest(PIRP irp, const RequestFinish& finish) {
  if (finish.user_request) {
    // The answer is copied before the user request is finished, since the IRP is not touched here
    // afterwards.
    CopyBack(irp, finish.system_buffer, finish.user_output, finish.user_output_length);
    user::detail::FinishUserRequest(irp);
    return;
  }
  // With no thread recorded, or one that can finish now, the work is done in the current context.
  if (irp->Tail.Overlay.Thread == nullptr || detail::FinishesNow(irp->Tail.Overlay.Thread)) {
    FinishInRequester(irp, finish.system_buffer, finish.user_output, finish.user_output_length,
                      finish.free_it);
    return;
  }
  // The lambda captures by value, including the record behind the finish reference, because
  // CompleteRequest's local copy may be gone when it runs.
  detail::FinishInThread(irp->Tail.Overlay.Thread, irp->UserEvent, finish.sent_to, [=] {
    FinishInRequester(irp, finish.system_buffer, finish.user_output, finish.user_output_length,
                      finish.free_it);
  });
}

}  // namespace kernel::io

using namespace kernel;

extern "C" {

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
  // Too high an IRQL is only reported as a finding; the request is still built.
  io::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest", DeviceObject,
                      __builtin_return_address(0));
  PIRP irp = io::BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset,
                                 IoStatusBlock, true, __builtin_return_address(0));
  // Set only on this route; the asynchronous builder takes no event.
  if (irp != nullptr) irp->UserEvent = Event;
  return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                   PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  return io::BuildFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset,
                             IoStatusBlock, false, __builtin_return_address(0));
}

// METHOD_BUFFERED requests get a system buffer holding the input, whose first Information bytes
// go back to the output buffer at completion; the other methods pass the caller's buffers on.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength,
                                   PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  io::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest", DeviceObject,
                      __builtin_return_address(0));
  if (DeviceObject == nullptr || io::ShouldFail(Fault::Irp, __builtin_return_address(0))) {
    return nullptr;
  }
  PIRP irp = io::AllocateIrp(DeviceObject->StackSize, true);
  if (irp == nullptr) return nullptr;
  // The low two bits of the code select the method: 0x222000 gives 0 and gets a system buffer,
  // 0x222003 gives 3 and does not.
  if ((IoControlCode & 3) == io::kMethodBuffered &&
      !io::GiveSystemBuffer(irp, InputBuffer, InputBufferLength, OutputBuffer,
                            OutputBufferLength)) {
    // The IRP has not been handed out yet, so it must be released here or it would leak.
    io::ReleaseIrp(irp);
    return nullptr;
  }
  PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
  first->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL
                                                 : IRP_MJ_DEVICE_CONTROL;
  first->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  first->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  first->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  // Filled in for every method, buffered ones included, as is UserBuffer below; the copy back uses
  // the output pointer kept in the header instead.
  first->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
  irp->UserBuffer = OutputBuffer;
  irp->UserIosb = IoStatusBlock;
  irp->UserEvent = Event;
  irp->RequestorMode = KernelMode;
  return irp;
}

}  // extern "C"
