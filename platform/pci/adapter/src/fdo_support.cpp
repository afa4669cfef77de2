#include "pciadapter/fdo_support.h"

namespace pci {
namespace {

NTSTATUS NTAPI SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // The request stays with the waiting dispatch routine, which completes it again.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs when the device request that followed a system set-power request is done: the system
// request, held since its own completion below, now finishes.
void NTAPI SystemRequestFollowUpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                               PIO_STATUS_BLOCK) {
  PIRP system_irp = static_cast<PIRP>(context);
  // A device state that could not be reached does not fail the system transition: the system
  // request keeps the status the drivers below gave it.
  PoStartNextPowerIrp(system_irp);
  IofCompleteRequest(system_irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI SystemSetPowerCompleted(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  PDEVICE_OBJECT pdo = static_cast<PDEVICE_OBJECT>(context);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  POWER_STATE device_state;
  device_state.DeviceState = DeviceStateForSystemState(stack->Parameters.Power.State.SystemState);
  NTSTATUS status = PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, device_state,
                                      SystemRequestFollowUpDone, irp, nullptr);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IofCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

DEVICE_POWER_STATE DeviceStateForSystemState(SYSTEM_POWER_STATE state) {
  return state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
}

NTSTATUS DispatchPowerAsPolicyOwner(PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == SystemPowerState) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemSetPowerCompleted, pdo, TRUE, TRUE, TRUE);
    PoCallDriver(lower, irp);
    return STATUS_PENDING;
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(lower, irp);
}

NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

}  // namespace pci
