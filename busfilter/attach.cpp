/* Child filters for the children a bus reports: the completion of every successful BusRelations
 * query on a bus filter. */
#include "hotp.h"

#include "ferro_shared/messages.h"

/* Runs only when the query succeeded, at PASSIVE_LEVEL, in the thread the bus driver completes
 * it in. The relations list is read, never changed, and goes up as the bus driver built it. A
 * failure skips only its own entry: the PDO is not in the list, so the next query tries it
 * again. The trace points stay in this routine, where the debugger shows them. */
HOTP_PAGED NTSTATUS NTAPI HotpAttachDeviceRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                              PVOID Context) {
  PAGED_CODE();
  PHOTP_BUS_EXTENSION BusExtension = (PHOTP_BUS_EXTENSION)Context;
  PDEVICE_RELATIONS Relations = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT Filter;
  PDEVICE_OBJECT Upper;
  PHOTP_CHILD_EXTENSION Child;
  PHOTP_CHILD_EXTENSION Track;
  NTSTATUS Status;
  ULONG Index;

  UNREFERENCED_PARAMETER(DeviceObject);
  if (Irp->PendingReturned) {
    IoMarkIrpPending(Irp);
  }

  if (Relations == NULL) {
    return STATUS_SUCCESS;
  }
  HOTP_TRACE(4, "HotpAttachDeviceRelations - Relations Count = %lx \n", Relations->Count);

  /* Count is read anew before each entry. */
  for (Index = 0; Index < Relations->Count; Index++) {
    Pdo = Relations->Objects[Index];

    Filter = NULL;
    Status = IoCreateDevice(BusExtension->Self->DriverObject, sizeof(HOTP_CHILD_EXTENSION), NULL,
                            FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &Filter);
    if (!NT_SUCCESS(Status)) {
      HOTP_TRACE(1, "HotpAttachDeviceRelations: IoCreateDevice failed %08lx\n", (ULONG)Status);
      continue;
    }

    Child = (PHOTP_CHILD_EXTENSION)Filter->DeviceExtension;
    Child->Signature = HOTP_CHILD_SIGNATURE;
    Status = HotpQueryBusInterface(Pdo, &Child->BusInterface);
    if (!NT_SUCCESS(Status)) {
      IoDeleteDevice(Filter);
      continue;
    }

    Child->BusExtension = BusExtension;
    Child->ChildPdo = Pdo;
    Child->BusNumber = HOTP_NOT_REPORTED;
    Child->UINumber = HOTP_NOT_REPORTED;
    Child->DeviceFlags = 0;

    /* The bus reports every child each time, those it reported before included. The kind of
     * child the PDO already has is traced; each line has its break point whether or not it
     * applies, and a child not classified yet gives no line. */
    for (Track = BusExtension->ChildDevice; Track != NULL; Track = Track->NextChildDevice) {
      if (Track->ChildPdo == Pdo) {
        break;
      }
    }
    if (Track != NULL) {
      if (Track->DeviceFlags == HOTP_DEVICE_AT_BOOT) {
        HOTP_PRINT(4, "HotpAttachDeviceRelations - Boot time PDO (ignore)\n");
      }
      HOTP_BREAK(4);
      if (Track->DeviceFlags & HOTP_DEVICE_HOT_ADDED) {
        HOTP_PRINT(4, "HotpAttachDeviceRelations - HotAdd PDO already filtered (ignore)\n");
      }
      HOTP_BREAK(4);
      if (Track->DeviceFlags & HOTP_DEVICE_HOST_PCI_BRIDGE) {
        HOTP_PRINT(4, "HotpAttachDeviceRelations - Host/PCI PDO already filtered (ignore)\n");
      }
      HOTP_BREAK(4);
      if (Track->DeviceFlags & HOTP_DEVICE_PCI_PCI_BRIDGE) {
        HOTP_PRINT(4, "HotpAttachDeviceRelations - PCI/PCI PDO already filtered (ignore)\n");
      }
      HOTP_BREAK(4);
      Child->BusInterface.InterfaceDereference(Child->BusInterface.Context);
      IoDeleteDevice(Filter);
      continue;
    }

    /* The filter belongs directly above the PDO. A PDO tried again after a failed attachment
     * may have its function driver above it by now; attached there, the filter would sit on top
     * of the stack, see none of the child's own requests and fail its users' requests. Such a
     * PDO is skipped as if the attachment had failed. */
    Upper = IoGetAttachedDeviceReference(Pdo);
    Child->LowerDevice = Upper == Pdo ? IoAttachDeviceToDeviceStack(Filter, Pdo) : NULL;
    ObDereferenceObject(Upper);
    if (Child->LowerDevice == NULL) {
      HOTP_TRACE(1,
                 "HotpAttachDeviceRelations: IoAttachDeviceToDeviceStack from %08lx to %08lx "
                 "failed\n",
                 HOTP_ADDRESS(Filter), HOTP_ADDRESS(Pdo));
      Child->BusInterface.InterfaceDereference(Child->BusInterface.Context);
      IoDeleteDevice(Filter);
      continue;
    }
    HOTP_TRACE(4,
               "HotpAttachDeviceRelations - ChildDeviceFilter %lx attached to PDO %lx (Immediate "
               "%lx)\n",
               HOTP_ADDRESS(Filter), HOTP_ADDRESS(Pdo), HOTP_ADDRESS(Child->LowerDevice));

    HotpLogFilterEntry(BusExtension, Pdo, HOTP_MSG_FILTER_ATTACHED);

    /* The child filter takes requests the way the device below does, power included. */
    Filter->StackSize = (CCHAR)(Child->LowerDevice->StackSize + 1);
    Filter->AlignmentRequirement = Child->LowerDevice->AlignmentRequirement;
    if (Child->LowerDevice->Flags & DO_POWER_PAGABLE) {
      Filter->Flags |= DO_POWER_PAGABLE;
    }
    Filter->Flags &= ~DO_DEVICE_INITIALIZING;

    BusExtension->ChildDeviceCount++;

    /* To the tail: the list keeps the order of attachment. */
    Child->NextChildDevice = NULL;
    Track = BusExtension->ChildDevice;
    HOTP_TRACE(4, "HotpAttachDeviceRelations - TrackExtension = %lx (at the beginning) \n",
               HOTP_ADDRESS(Track));
    if (Track == NULL) {
      BusExtension->ChildDevice = Child;
      HOTP_TRACE(4,
                 "HotpAttachDeviceRelations - TrackExtension's ChildDevice = %lx if it is the "
                 "head \n",
                 HOTP_ADDRESS(Child));
      continue;
    }
    while (Track->NextChildDevice != NULL) {
      Track = Track->NextChildDevice;
      HOTP_TRACE(4, "HotpAttachDeviceRelations - TrackExtension = %lx in next child \n",
                 HOTP_ADDRESS(Track));
    }
    Track->NextChildDevice = Child;
    HOTP_TRACE(4, "HotpAttachDeviceRelations - TrackExtension = %lx and its childdevice = %lx\n",
               HOTP_ADDRESS(Track), HOTP_ADDRESS(Child));
  }
  return STATUS_SUCCESS;
}
