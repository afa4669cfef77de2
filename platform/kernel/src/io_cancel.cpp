// Cancellation: the cancel spin lock (a real spin lock, raising to DISPATCH_LEVEL) and
// IoCancelIrp, which hands the request's cancel routine the lock to release.
#include "io_internal.h"
#include "kernel/bugcheck.h"

namespace kernel::io {
namespace {
KSPIN_LOCK cancel_lock = 0;
}  // namespace

void ResetCancel() { KeInitializeSpinLock(&cancel_lock); }

}  // namespace kernel::io

using namespace kernel;

extern "C" {

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&io::cancel_lock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&io::cancel_lock, Irql); }

// The routine runs with the cancel spin lock held and must release it (at Irp->CancelIrql).
BOOLEAN IoCancelIrp(PIRP Irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  Irp->Cancel = TRUE;
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  {
    RoutineScope scope(reinterpret_cast<const void*>(routine));
    routine(device, Irp);
  }
  return TRUE;
}

}  // extern "C"
