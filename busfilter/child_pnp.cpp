/* PnP requests that reach a child device filter, and the completion routines of the five it
 * hooks. The completion routines are resident; they run at PASSIVE_LEVEL, where the bus driver
 * completes PnP requests, and HotpQueryCaps waits there. */
#include "hotp.h"

#include "ferro_shared/messages.h"

/* Every completion routine of the driver lets the completion go on, pending mark included. */
#define HOTP_PROPAGATE_PENDING(Irp)  \
  do {                               \
    if ((Irp)->PendingReturned) {    \
      IoMarkIrpPending(Irp);         \
    }                                \
  } while (0)

HOTP_PAGED NTSTATUS HotpChildDeviceDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                               PHOTP_CHILD_EXTENSION Extension) {
  PAGED_CODE();
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PIO_COMPLETION_ROUTINE Completion;
  PHOTP_BUS_EXTENSION BusExtension;
  PHOTP_CHILD_EXTENSION Track;
  PDEVICE_OBJECT LowerDevice;
  PDEVICE_OBJECT BusPdo;
  NTSTATUS Status;

  HOTP_TRACE(3, "HotpChildDeviceDispatchPnp: DevObj 0x%x (013000) IRP 0x%x\n",
             HOTP_ADDRESS(DeviceObject), (ULONG)Stack->MinorFunction);

  switch (Stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      Completion = HotpPostProgramCompletion;
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      Completion = HotpQueryCaps;
      break;
    case IRP_MN_QUERY_RESOURCES:
      Completion = HotpQueryChildResources;
      break;
    case IRP_MN_QUERY_BUS_INFORMATION:
      Completion = HotpQueryBusInformation;
      break;
    case IRP_MN_REMOVE_DEVICE:
      goto Remove;
    default:
      IoSkipCurrentIrpStackLocation(Irp);
      return IofCallDriver(Extension->LowerDevice, Irp);
  }

  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, Completion, Extension, TRUE, FALSE, FALSE);
  return IofCallDriver(Extension->LowerDevice, Irp);

Remove:
  /* The child leaves the stack, the log and the list; the request goes on below it and the bus
   * is enumerated again. Neither a missing log entry nor a child missing from the list stops
   * the removal. */
  BusExtension = Extension->BusExtension;

  IoDetachDevice(Extension->LowerDevice);
  HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - DeviceFilter %lx detached from PDO %lx (Immediate %lx)\n",
             HOTP_ADDRESS(DeviceObject), HOTP_ADDRESS(Extension->ChildPdo),
             HOTP_ADDRESS(Extension->LowerDevice));

  HotpLogFilterEntry(BusExtension, Extension->ChildPdo, HOTP_MSG_FILTER_DETACHED);

  HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - ChildDeviceCount = %lx \n",
             BusExtension->ChildDeviceCount);
  if (BusExtension->ChildDeviceCount != 0) {
    if (BusExtension->ChildDevice == Extension) {
      BusExtension->ChildDevice = Extension->NextChildDevice;
      HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - (Head list) Extension-Bus-ChildDevice = %lx \n",
                 HOTP_ADDRESS(BusExtension->ChildDevice));
      BusExtension->ChildDeviceCount--;
    } else {
      Track = BusExtension->ChildDevice;
      HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - TrackExtension is initliazed as = %lx \n",
                 HOTP_ADDRESS(Track));
      while (Track != NULL && Track->NextChildDevice != NULL &&
             Track->NextChildDevice != Extension) {
        Track = Track->NextChildDevice;
        HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - TrackExtension (in a loop) as = %lx \n",
                   HOTP_ADDRESS(Track));
      }
      if (Track == NULL || Track->NextChildDevice == NULL) {
        HOTP_TRACE(2, "HotpChildDeviceDispatchPnp - device to be removed not found in list \n");
      } else {
        Track->NextChildDevice = Extension->NextChildDevice;
        HOTP_TRACE(4, "HotpChildDeviceDispatchPnp - NextChildDevice (final) as = %lx \n",
                   HOTP_ADDRESS(Track->NextChildDevice));
        BusExtension->ChildDeviceCount--;
      }
    }
  }

  Extension->BusInterface.InterfaceDereference(Extension->BusInterface.Context);

  /* Nothing of the extension is read once the device is gone. */
  LowerDevice = Extension->LowerDevice;
  BusPdo = BusExtension->BusPdo;
  IoDeleteDevice(DeviceObject);

  IoSkipCurrentIrpStackLocation(Irp);
  Status = IofCallDriver(LowerDevice, Irp);

  HOTP_TRACE(4,
             "HotpChildDeviceDispatchPnp - DeviceFilter called IoInvalidateDeviceRelations() with "
             "** bus PDO %lx )\n",
             HOTP_ADDRESS(BusPdo));
  IoInvalidateDeviceRelations(BusPdo, BusRelations);
  return Status;
}

/* After a successful start, and after each successful return to D0 (the power handler
 * registers it too): Latency Timer and Cache Line Size. What the programming returns does not
 * change the request's outcome. */
NTSTATUS NTAPI HotpPostProgramCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  HOTP_PROPAGATE_PENDING(Irp);

  HotpPostProgramPCI((PHOTP_CHILD_EXTENSION)Context);
  return STATUS_SUCCESS;
}

/* The slot number follows every successful capabilities query. Until the bus number is known,
 * each one asks for it with a bus-information request that enters the stack at this filter,
 * below anything attached above it, so that HotpQueryBusInformation records the answer. */
NTSTATUS NTAPI HotpQueryCaps(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PHOTP_CHILD_EXTENSION Extension = (PHOTP_CHILD_EXTENSION)Context;
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION Next;
  PIRP BusIrp;
  KEVENT Event;
  IO_STATUS_BLOCK IoStatus;
  NTSTATUS Status;

  HOTP_PROPAGATE_PENDING(Irp);

  Extension->UINumber = Stack->Parameters.DeviceCapabilities.Capabilities->UINumber;
  if (Extension->BusNumber != HOTP_NOT_REPORTED) {
    return STATUS_SUCCESS;
  }

  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IoStatus.Status = STATUS_SUCCESS;
  IoStatus.Information = 0;
  BusIrp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, DeviceObject, NULL, 0, NULL, &Event, &IoStatus);
  if (BusIrp == NULL) {
    HOTP_TRACE(2, "HotpQueryCaps - Could not build IRP\n");
    return STATUS_UNSUCCESSFUL;
  }
  BusIrp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  Next = IoGetNextIrpStackLocation(BusIrp);
  Next->MajorFunction = IRP_MJ_PNP;
  Next->MinorFunction = IRP_MN_QUERY_BUS_INFORMATION;

  Status = IofCallDriver(DeviceObject, BusIrp);
  if (Status == STATUS_PENDING) {
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
  }

  /* The answer to our own request is ours to release once its bus number has been copied. */
  if (NT_SUCCESS(IoStatus.Status) && IoStatus.Information != 0) {
    ExFreePool((PVOID)IoStatus.Information);
  }
  return STATUS_SUCCESS;
}

/* Every successful bus-information request, the PnP manager's and our own. */
NTSTATUS NTAPI HotpQueryBusInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PHOTP_CHILD_EXTENSION Extension = (PHOTP_CHILD_EXTENSION)Context;
  PPNP_BUS_INFORMATION Information = (PPNP_BUS_INFORMATION)Irp->IoStatus.Information;

  UNREFERENCED_PARAMETER(DeviceObject);
  HOTP_PROPAGATE_PENDING(Irp);

  if (Information != NULL) {
    Extension->BusNumber = Information->BusNumber;
  }
  return STATUS_SUCCESS;
}

/* The first successful resource query classifies the child, and again after every failed
 * classification. A PCI-to-PCI bridge gets a bus filter of its own on top of its stack as it is
 * now, so that the filter spreads to the buses behind it. */
NTSTATUS NTAPI HotpQueryChildResources(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  PHOTP_CHILD_EXTENSION Extension = (PHOTP_CHILD_EXTENSION)Context;
  NTSTATUS Status;

  HOTP_PROPAGATE_PENDING(Irp);

  if (Extension->DeviceFlags != 0) {
    return STATUS_SUCCESS;
  }

  /* Its outcome is in DeviceFlags, which stays 0 when it failed. */
  HotpProgramPCI(Extension);

  if (!(Extension->DeviceFlags & HOTP_DEVICE_PCI_PCI_BRIDGE)) {
    return STATUS_SUCCESS;
  }
  HOTP_TRACE(4, "HotpQueryChildResources - AddDevice called for P2P\n");
  Status = HotpAddDevice(DeviceObject->DriverObject, Extension->ChildPdo);
  if (!NT_SUCCESS(Status)) {
    HOTP_PRINT(2, "HotpQueryChildResources - AddDevice failed for P2P\n");
  }
  HOTP_BREAK(2);
  return Status;
}
