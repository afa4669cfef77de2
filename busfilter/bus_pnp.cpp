/* PnP requests that reach a bus filter: the bus's BusRelations query is hooked so that its
 * children get child filters, its resource requirements are filtered before they go down, and
 * the bus filter leaves with its bus once it has no child filter left. Everything else goes
 * down unchanged. */
#include "hotp.h"

HOTP_PAGED NTSTATUS HotpBusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                       PHOTP_BUS_EXTENSION Extension) {
  PAGED_CODE();
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PDEVICE_OBJECT LowerDevice;
  NTSTATUS Status;

  HOTP_TRACE(3, "HotpBusDispatchPnp: DevObj 0x%x IRP 0x%x\n", HOTP_ADDRESS(DeviceObject),
             (ULONG)Stack->MinorFunction);

  switch (Stack->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (Stack->Parameters.QueryDeviceRelations.Type != BusRelations) {
        break;
      }
      IoCopyCurrentIrpStackLocationToNext(Irp);
      IoSetCompletionRoutine(Irp, HotpAttachDeviceRelations, Extension, TRUE, FALSE, FALSE);
      return IofCallDriver(Extension->LowerDevice, Irp);

    case IRP_MN_QUERY_RESOURCES:
      HOTP_TRACE(4, "HotpBusDispatchPnp: IRP_MN_QUERY_RESOURCES to %08lx\n",
                 HOTP_ADDRESS(DeviceObject));
      break;

    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      HOTP_TRACE(4, "HotpBusDispatchPnp: IRP_MN_FILTER_RESOURCE_REQUIREMENTS to %08lx\n",
                 HOTP_ADDRESS(DeviceObject));
      /* It may replace the list in this stack location, which the driver below shares once
       * the location is skipped. */
      Status = HotpFilterResourceRequirements(DeviceObject, Irp, Extension);
      if (!NT_SUCCESS(Status) && Status != STATUS_NOT_SUPPORTED) {
        Status = Irp->IoStatus.Status;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return Status;
      }
      break;

    case IRP_MN_REMOVE_DEVICE:
      /* Children still point at this extension: the bus filter stays, attached, for good. */
      if (Extension->ChildDeviceCount != 0) {
        break;
      }
      IoDetachDevice(Extension->LowerDevice);
      HOTP_TRACE(4, "HotpBusDispatchPnp - BusFilter %lx detached from PDO %lx (Immediate %lx)\n",
                 HOTP_ADDRESS(DeviceObject), HOTP_ADDRESS(Extension->BusPdo),
                 HOTP_ADDRESS(Extension->LowerDevice));
      LowerDevice = Extension->LowerDevice;
      /* Nothing has used the block since AddDevice, and nothing can once the device is gone. */
      if (Extension->FastMutex != NULL) {
        ExFreePoolWithTag(Extension->FastMutex, HOTP_FAST_MUTEX_TAG);
        Extension->FastMutex = NULL;
      }
      IoDeleteDevice(DeviceObject);
      IoSkipCurrentIrpStackLocation(Irp);
      return IofCallDriver(LowerDevice, Irp);

    default:
      /* START_DEVICE among them: the bus filter does nothing with a start. */
      break;
  }

  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}
