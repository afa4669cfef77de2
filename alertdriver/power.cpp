/* Power requests to the alert device. The driver owns no power policy: it passes requests down,
 * answers a set-power for the state it already recorded itself, and tells the power manager of
 * every new state. */
#include "alert.h"

NTSTATUS NTAPI AlertDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  NTSTATUS status;

  AlertIncrementIo(extension);

  if (extension->Removed) {
    AlertDecrementIo(extension);
    PoStartNextPowerIrp(Irp);
    return AlertCompleteRequest(Irp, STATUS_DELETE_PENDING);
  }

  if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_SET_POWER) {
    status = AlertSetPower(DeviceObject, Irp);
  } else {
    status = AlertPassDownPower(DeviceObject, Irp);
  }

  /* Not held while the lower drivers work on the request. */
  AlertDecrementIo(extension);
  return status;
}

NTSTATUS AlertPassDownPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;

  IoCopyCurrentIrpStackLocationToNext(Irp);
  PoStartNextPowerIrp(Irp);
  return PoCallDriver(extension->LowerDevice, Irp);
}

NTSTATUS AlertSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PALERT_POWER_CONTEXT context;
  NTSTATUS status;

  context = (PALERT_POWER_CONTEXT)ExAllocatePoolWithTag(NonPagedPool, sizeof(ALERT_POWER_CONTEXT),
                                                        ALERT_POOL_TAG);
  if (context == NULL) {
    status = STATUS_NO_MEMORY;
    goto CompleteHere;
  }
  context->Type = stack->Parameters.Power.Type;
  context->State = stack->Parameters.Power.State;

  switch (context->Type) {
    case SystemPowerState:
      if (context->State.SystemState == extension->CurrentSystemState) {
        status = STATUS_SUCCESS;
        goto CompleteHere;
      }
      break;

    case DevicePowerState:
      if (context->State.DeviceState == extension->CurrentDeviceState) {
        status = STATUS_SUCCESS;
        goto CompleteHere;
      }
      /* Leaving D0 is announced before the lower drivers act on it. */
      if (extension->CurrentDeviceState == PowerDeviceD0) {
        PoSetPowerState(DeviceObject, DevicePowerState, context->State);
      }
      break;

    default:
      status = STATUS_NOT_IMPLEMENTED;
      goto CompleteHere;
  }

  /* The completion routine starts the next power request and frees the context. */
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, AlertPowerCompletion, context, TRUE, TRUE, TRUE);
  return PoCallDriver(extension->LowerDevice, Irp);

CompleteHere:
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = status;
  PoStartNextPowerIrp(Irp);
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  if (context != NULL) {
    ExFreePool(context);
  }
  return status;
}

NTSTATUS NTAPI AlertPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PALERT_POWER_CONTEXT context = (PALERT_POWER_CONTEXT)Context;
  DEVICE_POWER_STATE previous;

  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }

  if (NT_SUCCESS(Irp->IoStatus.Status)) {
    if (context->Type == SystemPowerState) {
      extension->CurrentSystemState = context->State.SystemState;
      PoSetPowerState(DeviceObject, SystemPowerState, context->State);
    } else {
      previous = extension->CurrentDeviceState;
      extension->CurrentDeviceState = context->State.DeviceState;
      /* A change away from D0 was announced before the request went down. */
      if (previous != PowerDeviceD0) {
        PoSetPowerState(DeviceObject, DevicePowerState, context->State);
      }
    }
  }

  PoStartNextPowerIrp(Irp);
  ExFreePool(context);
  return Irp->IoStatus.Status;
}
