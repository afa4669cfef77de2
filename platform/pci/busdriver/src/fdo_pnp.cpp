// PnP requests to a bus's FDO (the root bus's, or a bridge's secondary bus's).
#include "internal.h"
#include "pciadapter/fdo_support.h"

namespace pci {

namespace {

// Our children are added to whatever relations a driver above has put in the request.
NTSTATUS MergeRelations(PIRP irp, PDEVICE_RELATIONS ours) {
  // `ours` is consumed on each path: it becomes the answer, is copied and freed, or is released on
  // failure. The list already in the request is replaced only once the merged one exists.
  auto* theirs = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  if (theirs == nullptr || theirs->Count == 0) {
    if (theirs != nullptr) ExFreePool(theirs);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(ours);
    return STATUS_SUCCESS;
  }
  ULONG count = theirs->Count + ours->Count;
  // The structure holds one pointer itself, so 2 of theirs and 3 of ours need it plus 4 more.
  // Since theirs->Count is at least 1 here, count - 1 cannot wrap.
  ULONG bytes = sizeof(DEVICE_RELATIONS) + (count - 1) * sizeof(PDEVICE_OBJECT);
  auto* merged =
      static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRelationsTag));
  if (merged == nullptr) {
    // These references were meant for the requester, who will not see the list now, so they are
    // dropped before it is freed.
    for (ULONG i = 0; i < ours->Count; ++i) ObDereferenceObject(ours->Objects[i]);
    ExFreePool(ours);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  merged->Count = 0;
  // The object references move along with the pointers; none are taken or dropped.
  for (ULONG i = 0; i < theirs->Count; ++i) merged->Objects[merged->Count++] = theirs->Objects[i];
  for (ULONG i = 0; i < ours->Count; ++i) merged->Objects[merged->Count++] = ours->Objects[i];
  ExFreePool(theirs);
  ExFreePool(ours);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(merged);
  return STATUS_SUCCESS;
}

NTSTATUS QueryBusRelations(PciFdoExtension* fdo, PIRP irp) {
  PDEVICE_RELATIONS ours = nullptr;
  NTSTATUS status = EnumerateBus(fdo, &ours);
  if (NT_SUCCESS(status)) status = MergeRelations(irp, ours);
  if (!NT_SUCCESS(status)) return CompleteWith(irp, status, irp->IoStatus.Information);
  // The success must be set before passing down, as drivers below may complete the request with
  // the status they find.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(fdo->LowerDevice, irp);
}

NTSTATUS RemoveBus(PciFdoExtension* fdo, PIRP irp) {
  // The bus goes with every PDO it still holds: children removed while present included.
  while (fdo->Children != nullptr) DeleteChildPdo(fdo->Children);
  fdo->Removed = TRUE;
  fdo->Started = FALSE;
  UnregisterBus(fdo);
  // Both pointers live in the device extension, which goes with the device in IoDeleteDevice, so
  // they are copied out and fdo is not used after that.
  PDEVICE_OBJECT lower = fdo->LowerDevice;
  PDEVICE_OBJECT self = fdo->Self;
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoDetachDevice(lower);
  IoDeleteDevice(self);
  return PassDown(lower, irp);
}

}  // namespace

NTSTATUS DispatchFdoPnp(PciFdoExtension* fdo, PIRP irp) {
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // A start works from the bottom up: the bus's PDO has to succeed before the bus counts as
      // started. ForwardAndWait hands the request back, so it is completed here.
      NTSTATUS status = ForwardAndWait(fdo->LowerDevice, irp);
      if (NT_SUCCESS(status)) fdo->Started = TRUE;
      return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        return QueryBusRelations(fdo, irp);
      return PassDown(fdo->LowerDevice, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      fdo->Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo->LowerDevice, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(fdo->LowerDevice, irp);
    case IRP_MN_REMOVE_DEVICE:
      return RemoveBus(fdo, irp);
    default:
      // Requests this driver does not know go down with their status unchanged, so that the final
      // status still shows whether any driver handled them.
      return PassDown(fdo->LowerDevice, irp);
  }
}

}  // namespace pci
