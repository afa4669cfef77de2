/* The I/O manager's inline routines of the platform's headers, for the target's images (the
 * windows-i686 build); the stand-in exports them instead (see target_inline.h). */
#pragma once

#include "io.h"

/* Moves a request through its stack of locations, one per driver, which is used from high
   addresses to low: the next lower driver's location is the current pointer minus one.
   CurrentLocation and the pointer always change together. A driver either skips its location or
   copies it to the next and then sets a completion routine, in that order, because the copy clears
   Control. */
KAPI_BEGIN

static inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

static inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

static inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
  /* Cancels out the decrement made when the request is passed on: 3 becomes 4, then 3 again, so
     the lower driver sees this same location. */
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

static inline void IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

/* Everything up to the completion routine travels down; the next location has no routine. */
static inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION Current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  RtlCopyMemory(Next, Current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
  Next->Control = 0;
}

static inline void IoMarkIrpPending(PIRP Irp) {
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

static inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                          PVOID Context, BOOLEAN InvokeOnSuccess,
                                          BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION Next = IoGetNextIrpStackLocation(Irp);
  Next->CompletionRoutine = CompletionRoutine;
  Next->Context = Context;
  Next->Control = 0;
  if (InvokeOnSuccess) Next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) Next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) Next->Control |= SL_INVOKE_ON_CANCEL;
}

static inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  /* The exchange is atomic, so of two parties competing to clear the routine only one gets the
     non-null pointer back. */
  return (PDRIVER_CANCEL)(ULONG_PTR)InterlockedExchange(
      (LONG volatile *)&Irp->CancelRoutine, (LONG)(ULONG_PTR)CancelRoutine);
}

#define IoSizeOfIrp(StackSize) \
  ((USHORT)(sizeof(IRP) + (ULONG)(StackSize) * sizeof(IO_STACK_LOCATION)))

KAPI_END
