// One request's round trip through a three-level device stack: the caller allocates an IRP,
// sends it to the top device, each level above the bottom forwards it with a completion routine,
// the bottom completes it, the routines run on the way back up, and the caller frees the IRP.
// This is the path every PnP and power request of a scenario takes, filter included.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

#include "kapi/kernel.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace {

constexpr int kLevels = 3;
// The I/O manager keeps a trace entry per dispatch for the report; the machine is rebooted after
// this many requests (untimed) so that what one boot holds stays bounded.
constexpr int64_t kRequestsPerBoot = 1 << 14;

struct LevelExtension {
  PDEVICE_OBJECT lower;  // null at the bottom
};

// Counts the completion routines that ran, to check each round trip ran all of them.
int64_t routines_run = 0;

NTSTATUS NTAPI LevelCompleted(PDEVICE_OBJECT, PIRP irp, PVOID) {
  ++routines_run;
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI LevelDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* extension = static_cast<LevelExtension*>(device->DeviceExtension);
  if (extension->lower == nullptr) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, LevelCompleted, nullptr, TRUE, TRUE, TRUE);
  return IoCallDriver(extension->lower, irp);
}

NTSTATUS NTAPI LevelDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& function : driver->MajorFunction) function = LevelDispatch;
  return STATUS_SUCCESS;
}

// The caller's own routine: the IRP is the caller's to free, so the unwind stops here.
NTSTATUS NTAPI CallerCompleted(PDEVICE_OBJECT, PIRP, PVOID) {
  ++routines_run;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Boots a machine with one driver per level and the stack built bottom up; returns the top.
PDEVICE_OBJECT BootWithStack(bool verifier) {
  kernel::Settings settings;
  settings.verifier = verifier;
  kernel::Boot(settings);
  static const char* const names[kLevels] = {"benchlow", "benchmid", "benchtop"};
  PDEVICE_OBJECT below = nullptr;
  for (const char* name : names) {
    PDRIVER_OBJECT driver = kernel::CreateBuiltinDriver(name, LevelDriverEntry);
    PDEVICE_OBJECT device = nullptr;
    if (IoCreateDevice(driver, sizeof(LevelExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                       &device) != STATUS_SUCCESS) {
      throw std::runtime_error("IoCreateDevice failed");
    }
    PDEVICE_OBJECT attached_to = below ? IoAttachDeviceToDeviceStack(device, below) : nullptr;
    if (below != nullptr && attached_to != below) {
      throw std::runtime_error("IoAttachDeviceToDeviceStack did not attach to the device below");
    }
    static_cast<LevelExtension*>(device->DeviceExtension)->lower = attached_to;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    below = device;
  }
  return below;
}

// One round trip; false when the request did not come back as sent.
bool RoundTrip(PDEVICE_OBJECT top) {
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return false;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION first = IoGetNextIrpStackLocation(irp);
  first->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
  IoSetCompletionRoutine(irp, CallerCompleted, nullptr, TRUE, TRUE, TRUE);
  const NTSTATUS status = IoCallDriver(top, irp);
  const bool completed = status == STATUS_SUCCESS && irp->IoStatus.Status == STATUS_SUCCESS;
  IoFreeIrp(irp);
  return completed;
}

void BM_RequestThroughThreeLevels(benchmark::State& state) {
  const bool verifier = state.range(0) != 0;
  PDEVICE_OBJECT top = BootWithStack(verifier);
  if (top->StackSize != kLevels) {
    kernel::Shutdown();
    state.SkipWithError("the stack is not three locations deep");
    return;
  }
  routines_run = 0;
  int64_t since_boot = 0;
  bool all_completed = true;
  for (auto _ : state) {
    all_completed &= RoundTrip(top);
    if (++since_boot == kRequestsPerBoot) {
      state.PauseTiming();
      kernel::Shutdown();
      top = BootWithStack(verifier);
      since_boot = 0;
      state.ResumeTiming();
    }
  }
  kernel::Shutdown();
  if (!all_completed || routines_run != state.iterations() * kLevels) {
    state.SkipWithError("a request did not complete through every level");
    return;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughThreeLevels)->ArgName("verifier")->Arg(1)->Arg(0);

}  // namespace
