/* The configuration space of a child: the standard bus interface its PDO exports, obtained once
 * when the child filter is created, and the one path through which classification and
 * programming read and write the child's registers.
 *
 * Resident: HotpGetSetDeviceBusData runs in completion routines, possibly at DISPATCH_LEVEL. */
#include "hotp.h"

static const GUID HotpBusInterfaceStandardGuid = KAPI_GUID_BUS_INTERFACE_STANDARD;

/* Sent to the PDO itself, before anything of ours is attached above it. Waits when the request
 * pends, so it is called at PASSIVE_LEVEL only. */
NTSTATUS HotpQueryBusInterface(PDEVICE_OBJECT Pdo, PBUS_INTERFACE_STANDARD BusInterface) {
  KEVENT Event;
  IO_STATUS_BLOCK IoStatus;
  PIRP Irp;
  PIO_STACK_LOCATION Next;
  NTSTATUS Status;

  KeInitializeEvent(&Event, NotificationEvent, FALSE);
  IoStatus.Status = STATUS_SUCCESS;
  IoStatus.Information = 0;

  Irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Pdo, NULL, 0, NULL, &Event, &IoStatus);
  if (Irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  /* Every PnP request starts out unsupported until a driver says otherwise. */
  Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

  Next = IoGetNextIrpStackLocation(Irp);
  Next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  Next->Parameters.QueryInterface.InterfaceType = &HotpBusInterfaceStandardGuid;
  Next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
  Next->Parameters.QueryInterface.Version = 1;
  Next->Parameters.QueryInterface.Interface = (PINTERFACE)BusInterface;
  Next->Parameters.QueryInterface.InterfaceSpecificData = NULL;

  Status = IofCallDriver(Pdo, Irp);
  if (Status == STATUS_PENDING) {
    KeWaitForSingleObject(&Event, Executive, KernelMode, FALSE, NULL);
    Status = IoStatus.Status;
  }
  return Status;
}

/* Read is non-zero for a read. A bus filter has no configuration space of its own: its
 * requests transfer nothing and succeed. Anything short of the full length is a failure; what
 * was transferred stays transferred. */
NTSTATUS HotpGetSetDeviceBusData(PVOID Extension, BOOLEAN Read, PVOID Buffer, ULONG Offset,
                                 ULONG Length) {
  PHOTP_CHILD_EXTENSION Child;
  ULONG Transferred;

  if (((PHOTP_COMMON_EXTENSION)Extension)->Signature == HOTP_BUS_SIGNATURE) {
    HOTP_TRACE(4, "HotpGetSetDeviceBusData - we don't get/set bus data for Bus\n");
    return STATUS_SUCCESS;
  }

  Child = (PHOTP_CHILD_EXTENSION)Extension;
  if (Read) {
    Transferred = Child->BusInterface.GetBusData(Child->BusInterface.Context, PCI_WHICHSPACE_CONFIG,
                                                 Buffer, Offset, Length);
  } else {
    Transferred = Child->BusInterface.SetBusData(Child->BusInterface.Context, PCI_WHICHSPACE_CONFIG,
                                                 Buffer, Offset, Length);
  }
  return Transferred == Length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
