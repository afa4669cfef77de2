/* PnP requests to the alert device: start, the stop and removal negotiations, removal, and the
 * ACPI notification registration that lives from a successful start to the next stop or
 * removal. The PnP manager sends one request at a time, so this routine is the only writer of
 * the device's flags and of the ACPI interface. */
#include "alert.h"

static const GUID AlertAcpiInterfaceGuid = {
    0xB091A08A, 0xBA97, 0x11D0, {0xBD, 0x14, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

static NTSTATUS AlertForward(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}

/* Sends the request down and waits for the lower drivers; the caller completes it. */
ALERT_PAGED static NTSTATUS AlertForwardAndWait(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  KEVENT event;
  NTSTATUS status;

  PAGED_CODE();
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, AlertPnpCompletion, &event, TRUE, TRUE, TRUE);
  status = IofCallDriver(Extension->LowerDevice, Irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  return status;
}

NTSTATUS NTAPI AlertPnpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

  UNREFERENCED_PARAMETER(DeviceObject);

  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }
  if (stack->MajorFunction == IRP_MJ_PNP) {
    switch (stack->MinorFunction) {
      case IRP_MN_START_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_QUERY_INTERFACE:
      case IRP_MN_QUERY_CAPABILITIES:
        KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      default:
        break;
    }
  }
  return STATUS_SUCCESS;
}

/* Gives the interface back and forgets it. The ACPI driver referenced it when it handed it
 * out; the reference is dropped whenever the driver lets go of the interface. */
ALERT_PAGED static void AlertReleaseInterface(void) {
  PAGED_CODE();
  if (AlertAcpiInterface.InterfaceDereference != NULL) {
    AlertAcpiInterface.InterfaceDereference(AlertAcpiInterface.Context);
  }
  RtlZeroMemory(&AlertAcpiInterface, sizeof(AlertAcpiInterface));
}

/* Stop and removal: no more notifications. */
ALERT_PAGED static void AlertWithdrawRegistration(void) {
  PAGED_CODE();
  if (AlertAcpiInterface.UnregisterForDeviceNotifications != NULL) {
    AlertAcpiInterface.UnregisterForDeviceNotifications(AlertAcpiInterface.Context,
                                                        AlertNotifyRoutine);
    AlertReleaseInterface();
  }
}

/* Asks the device below for the ACPI driver's standard interface, into AlertAcpiInterface. */
ALERT_PAGED static NTSTATUS AlertQueryAcpiInterface(PALERT_DEVICE_EXTENSION Extension) {
  KEVENT event;
  IO_STATUS_BLOCK ioStatus;
  PIO_STACK_LOCATION next;
  PIRP irp;
  NTSTATUS status;

  PAGED_CODE();
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  RtlZeroMemory(&ioStatus, sizeof(ioStatus));
  irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Extension->LowerDevice, NULL, 0, NULL, &event,
                                     &ioStatus);
  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &AlertAcpiInterfaceGuid;
  next->Parameters.QueryInterface.Size = sizeof(ACPI_INTERFACE_STANDARD);
  next->Parameters.QueryInterface.Version = ACPI_INTERFACE_STANDARD_VERSION;
  next->Parameters.QueryInterface.Interface = (PINTERFACE)&AlertAcpiInterface;
  next->Parameters.QueryInterface.InterfaceSpecificData = NULL;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

  status = IofCallDriver(Extension->LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
  }
  return ioStatus.Status;
}

/* Removal, or a start that failed: no request is held or handled from now on; with Removed
 * set, every held request is completed with STATUS_DELETE_PENDING. */
ALERT_PAGED static void AlertMarkRemoved(PALERT_DEVICE_EXTENSION Extension) {
  PAGED_CODE();
  Extension->HoldNewRequests = FALSE;
  Extension->Started = FALSE;
  Extension->Removed = TRUE;
  AlertReleaseQueue(Extension);
}

/* Gives back the calling request's count and the device's own, waits until no other routine is
 * inside the driver, and takes the device out of the stack and the namespace. The registration
 * is withdrawn between the detach and the deletion when one may exist. Nothing touches the
 * extension after IoDeleteDevice. */
ALERT_PAGED static void AlertDeleteAlertDevice(PALERT_DEVICE_EXTENSION Extension,
                                               BOOLEAN Withdraw) {
  PDEVICE_OBJECT self = Extension->Self;

  PAGED_CODE();
  AlertDecrementIo(Extension);
  AlertDecrementIo(Extension);
  KeWaitForSingleObject(&Extension->RemoveEvent, Executive, KernelMode, FALSE, NULL);

  IoDetachDevice(Extension->LowerDevice);
  if (Withdraw) {
    AlertWithdrawRegistration();
  }
  AlertDeleteSymbolicLink();
  IoDeleteDevice(self);
}

/* A failed start leaves nothing behind: requests held while it was under way are completed as
 * a removal completes them, and the routines still inside the driver are waited for, so that
 * nothing outlives the device object. A new device object on this controller queries the
 * interface afresh. */
ALERT_PAGED static NTSTATUS AlertTearDown(PALERT_DEVICE_EXTENSION Extension) {
  PAGED_CODE();
  AlertMarkRemoved(Extension);
  AlertReleaseInterface();
  AlertDeleteAlertDevice(Extension, FALSE);
  return STATUS_UNSUCCESSFUL;
}

ALERT_PAGED NTSTATUS AlertStartDevice(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(Irp);

  if (Extension->Removed) {
    return STATUS_DELETE_PENDING;
  }
  Extension->HoldNewRequests = FALSE;
  Extension->Started = TRUE;
  /* What arrived during the start goes down now, in arrival order. */
  AlertReleaseQueue(Extension);
  return STATUS_SUCCESS;
}

ALERT_PAGED static NTSTATUS AlertPnpStart(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  NTSTATUS status;

  PAGED_CODE();
  /* Requests arriving from now on wait until the start is over. */
  Extension->HoldNewRequests = TRUE;

  Irp->IoStatus.Status = STATUS_SUCCESS;
  status = AlertForwardAndWait(Extension, Irp);
  if (NT_SUCCESS(status)) {
    status = AlertStartDevice(Extension, Irp);
  }
  AlertCompleteRequest(Irp, status);
  if (!NT_SUCCESS(status)) {
    return AlertTearDown(Extension);
  }

  if (AlertAcpiInterface.RegisterForDeviceNotifications == NULL) {
    status = AlertQueryAcpiInterface(Extension);
  }
  if (NT_SUCCESS(status) && AlertAcpiInterface.RegisterForDeviceNotifications != NULL) {
    status = AlertAcpiInterface.RegisterForDeviceNotifications(AlertAcpiInterface.Context,
                                                              AlertNotifyRoutine, Extension);
  }
  /* An interface without a registration routine: the device runs without notifications. */
  if (!NT_SUCCESS(status)) {
    return AlertTearDown(Extension);
  }
  AlertDecrementIo(Extension);
  return status;
}

ALERT_PAGED static NTSTATUS AlertPnpRemove(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  PAGED_CODE();
  AlertMarkRemoved(Extension);
  Irp->IoStatus.Status = STATUS_SUCCESS;
  AlertForward(Extension, Irp);
  AlertDeleteAlertDevice(Extension, TRUE);
  return STATUS_SUCCESS;
}

/* Query-stop and query-remove of a started device: never refused. New requests are held, the
 * routines under way are waited for, then the query goes down without a count. */
ALERT_PAGED static NTSTATUS AlertPnpQuery(PALERT_DEVICE_EXTENSION Extension, PIRP Irp,
                                          BOOLEAN ReleaseFirst) {
  PAGED_CODE();
  Irp->IoStatus.Status = STATUS_SUCCESS;
  if (ReleaseFirst) {
    AlertReleaseQueue(Extension);
  }
  Extension->HoldNewRequests = TRUE;
  AlertDecrementIo(Extension);
  KeWaitForSingleObject(&Extension->IdleEvent, Executive, KernelMode, FALSE, NULL);
  return AlertForward(Extension, Irp);
}

/* Cancel-stop and cancel-remove of a started device: the hold is lifted and what it held goes
 * down, whatever the lower drivers said. */
ALERT_PAGED static NTSTATUS AlertPnpCancelQuery(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  NTSTATUS status;

  PAGED_CODE();
  Irp->IoStatus.Status = STATUS_SUCCESS;
  status = AlertForwardAndWait(Extension, Irp);
  Extension->HoldNewRequests = FALSE;
  AlertReleaseQueue(Extension);
  AlertCompleteRequest(Irp, status);
  AlertDecrementIo(Extension);
  return status;
}

ALERT_PAGED NTSTATUS NTAPI AlertDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  NTSTATUS status;

  PAGED_CODE();
  AlertIncrementIo(extension);

  if (extension->Removed) {
    AlertDecrementIo(extension);
    return AlertCompleteRequest(Irp, STATUS_DELETE_PENDING);
  }

  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return AlertPnpStart(extension, Irp);

    case IRP_MN_REMOVE_DEVICE:
      return AlertPnpRemove(extension, Irp);

    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (extension->Started) {
        return AlertPnpQuery(extension, Irp, TRUE);
      }
      break;

    case IRP_MN_QUERY_STOP_DEVICE:
      if (extension->Started) {
        return AlertPnpQuery(extension, Irp, FALSE);
      }
      AlertDecrementIo(extension);
      return AlertCompleteRequest(Irp, STATUS_UNSUCCESSFUL);

    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (extension->Started) {
        return AlertPnpCancelQuery(extension, Irp);
      }
      break;

    case IRP_MN_STOP_DEVICE:
      Irp->IoStatus.Status = STATUS_SUCCESS;
      extension->Started = FALSE;
      status = AlertForward(extension, Irp);
      /* Requests held since the query-stop stay held until the next start or the removal. */
      extension->HoldNewRequests = FALSE;
      AlertWithdrawRegistration();
      AlertDecrementIo(extension);
      return status;

    case IRP_MN_QUERY_CAPABILITIES:
      Irp->IoStatus.Status = STATUS_SUCCESS;
      status = AlertForwardAndWait(extension, Irp);
      AlertCompleteRequest(Irp, status);
      AlertDecrementIo(extension);
      return status;

    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      Irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
      break;

    default:
      break;
  }

  status = AlertForward(extension, Irp);
  AlertDecrementIo(extension);
  return status;
}
