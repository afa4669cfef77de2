/* Requests that are neither PnP nor power: forwarded, failed or held by the device's state; the
 * hold queue with its cancellation, release and cleanup; create and close; the in-flight count.
 *
 * Who completes a held request: whoever takes its cancel routine back. IoSetCancelRoutine(Irp,
 * NULL) is an exchange, so of the cancel path (IoCancelIrp takes the routine before calling it),
 * a release, a cleanup and the queueing path's own second look, exactly one gets the routine
 * and owns the request; the others leave it alone. The request is unlinked only under
 * QueueLock, and only by a path that finds it still linked. */
#include "alert.h"

NTSTATUS AlertCompleteRequest(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = Status;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

LONG AlertIncrementIo(PALERT_DEVICE_EXTENSION Extension) {
  LONG result = InterlockedIncrement(&Extension->OutstandingIo);

  if (result == 2) {
    KeClearEvent(&Extension->IdleEvent);
  }
  return result;
}

LONG AlertDecrementIo(PALERT_DEVICE_EXTENSION Extension) {
  LONG result = InterlockedDecrement(&Extension->OutstandingIo);

  if (result == 1) {
    KeSetEvent(&Extension->IdleEvent, IO_NO_INCREMENT, FALSE);
  }
  if (result == 0) {
    KeSetEvent(&Extension->RemoveEvent, IO_NO_INCREMENT, FALSE);
  }
  return result;
}

/* Forwards, or fails, a request the driver is not holding; the caller holds a count. */
static NTSTATUS AlertHandleRequest(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  if (Extension->Removed) {
    return AlertCompleteRequest(Irp, STATUS_DELETE_PENDING);
  }
  if (!Extension->Started) {
    return AlertCompleteRequest(Irp, STATUS_UNSUCCESSFUL);
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}

NTSTATUS NTAPI AlertDispatchAny(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  NTSTATUS status;

  if (extension->HoldNewRequests) {
    if (AlertQueueRequest(extension, Irp) == STATUS_CANCELLED) {
      return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
  }

  AlertIncrementIo(extension);
  status = AlertHandleRequest(extension, Irp);
  AlertDecrementIo(extension);
  return status;
}

/* Unlinks the request if it is still on the queue; a path that took it off already leaves it
 * unlinked. Called with QueueLock held. */
static BOOLEAN AlertUnlinkIfQueued(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  PLIST_ENTRY entry;

  for (entry = Extension->PendingQueue.Flink; entry != &Extension->PendingQueue;
       entry = entry->Flink) {
    if (entry == &Irp->Tail.Overlay.ListEntry) {
      RemoveEntryList(entry);
      return TRUE;
    }
  }
  return FALSE;
}

NTSTATUS AlertQueueRequest(PALERT_DEVICE_EXTENSION Extension, PIRP Irp) {
  KIRQL oldIrql;

  if (Irp->Cancel) {
    AlertCompleteRequest(Irp, STATUS_CANCELLED);
    return STATUS_CANCELLED;
  }

  Irp->IoStatus.Status = STATUS_PENDING;
  IoMarkIrpPending(Irp);

  /* Linked and given its cancel routine in one step under the lock: a release never finds it
   * without the routine, and the cancel routine never looks for it before it is linked. */
  KeAcquireSpinLock(&Extension->QueueLock, &oldIrql);
  IoSetCancelRoutine(Irp, AlertCancelRoutine);
  InsertTailList(&Extension->PendingQueue, &Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&Extension->QueueLock, oldIrql);

  /* A cancellation that came before the routine was in place found nothing to call: if the
   * routine can still be taken back, the request is ours to complete as cancelled. */
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    KeAcquireSpinLock(&Extension->QueueLock, &oldIrql);
    AlertUnlinkIfQueued(Extension, Irp);
    KeReleaseSpinLock(&Extension->QueueLock, oldIrql);
    AlertCompleteRequest(Irp, STATUS_CANCELLED);
  }
  /* Marked pending: the caller returns STATUS_PENDING whatever became of it. */
  return STATUS_SUCCESS;
}

void AlertReleaseQueue(PALERT_DEVICE_EXTENSION Extension) {
  PLIST_ENTRY entry;
  PIRP irp;

  while ((entry = ExInterlockedRemoveHeadList(&Extension->PendingQueue, &Extension->QueueLock)) !=
         NULL) {
    irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
      /* Being cancelled: the cancel routine completes it and finds it unlinked already. */
      continue;
    }
    /* Whoever releases has decided the request's fate already: Started is not looked at. */
    AlertIncrementIo(Extension);
    if (Extension->Removed) {
      AlertCompleteRequest(irp, STATUS_DELETE_PENDING);
    } else {
      IoSkipCurrentIrpStackLocation(irp);
      IofCallDriver(Extension->LowerDevice, irp);
    }
    AlertDecrementIo(Extension);
  }
}

void NTAPI AlertCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;

  Irp->IoStatus.Information = 0;
  Irp->IoStatus.Status = STATUS_CANCELLED;

  /* Lock order: the cancel spin lock (held on entry), then QueueLock. */
  KeAcquireSpinLockAtDpcLevel(&extension->QueueLock);
  AlertUnlinkIfQueued(extension, Irp);
  KeReleaseSpinLockFromDpcLevel(&extension->QueueLock);

  IoReleaseCancelSpinLock(Irp->CancelIrql);
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI AlertDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PALERT_DEVICE_EXTENSION extension = (PALERT_DEVICE_EXTENSION)DeviceObject->DeviceExtension;
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  LIST_ENTRY cancelList;
  PLIST_ENTRY entry;
  PLIST_ENTRY next;
  PIRP irp;
  KIRQL oldIrql;

  AlertIncrementIo(extension);
  InitializeListHead(&cancelList);

  /* The handle's requests are taken out where they stand; the others never leave the queue, so
   * they keep their places ahead of requests queued meanwhile, and a release or a cancel never
   * misses them. */
  KeAcquireSpinLock(&extension->QueueLock, &oldIrql);
  for (entry = extension->PendingQueue.Flink; entry != &extension->PendingQueue; entry = next) {
    next = entry->Flink;
    irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoGetCurrentIrpStackLocation(irp)->FileObject != fileObject) {
      continue;
    }
    irp->Cancel = TRUE;
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
      /* Its cancel routine is on its way and unlinks it itself. */
      continue;
    }
    RemoveEntryList(entry);
    InsertTailList(&cancelList, entry);
  }
  KeReleaseSpinLock(&extension->QueueLock, oldIrql);

  while (!IsListEmpty(&cancelList)) {
    entry = RemoveHeadList(&cancelList);
    irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    AlertCompleteRequest(irp, STATUS_CANCELLED);
  }

  AlertCompleteRequest(Irp, STATUS_SUCCESS);
  AlertDecrementIo(extension);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI AlertDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  return AlertCompleteRequest(Irp, STATUS_SUCCESS);
}
