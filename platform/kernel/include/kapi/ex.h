/* Executive services: IRQL, pool, events, spin locks, lists, interlocked operations, strings,
 * the debugger and bug checks. */
#pragma once

#include "base.h"

KAPI_BEGIN

/* ---- IRQL ---------------------------------------------------------------------------------- */
KIRQL NTAPI KeGetCurrentIrql(void);
void NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void NTAPI KeLowerIrql(KIRQL NewIrql);

#ifndef _WIN32
/* Pageable code asserts at entry that it runs at or below APC_LEVEL; the stand-in checks it. */
void NTAPI KePagedCodeCheck(const char *Routine);
#define PAGED_CODE() KePagedCodeCheck(__func__)
#endif

/* ---- Pool ---------------------------------------------------------------------------------- */
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
} POOL_TYPE;

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void NTAPI ExFreePool(PVOID P);
void NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

/* ---- Dispatcher objects -------------------------------------------------------------------- */
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _DISPATCHER_HEADER {
  UCHAR Type; /* the EVENT_TYPE of an event */
  UCHAR Absolute;
  UCHAR Size; /* in ULONGs */
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

void NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
void NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KeResetEvent(PRKEVENT Event);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);
/* Blocks the calling thread. Timeout in 100 ns units, negative for relative; NULL waits for
 * ever. Above APC_LEVEL a wait is a bug check (with a zero time-out it is allowed up to
 * DISPATCH_LEVEL, as on the platform). */
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);

/* ---- Fast mutex ---------------------------------------------------------------------------- */
typedef struct _FAST_MUTEX {
  LONG Count;
  PVOID Owner;
  ULONG Contention;
  KEVENT Event;
  ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

#ifndef _WIN32
void NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
#endif
void FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex);
void FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex);

/* ---- Spin locks ---------------------------------------------------------------------------- */
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

void NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* Raises to DISPATCH_LEVEL and takes the lock; the previous IRQL is stored in *OldIrql. */
void NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
void NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

/* ---- Lists --------------------------------------------------------------------------------- */
static inline void InitializeListHead(PLIST_ENTRY ListHead) {
  ListHead->Flink = ListHead->Blink = ListHead;
}
static inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) {
  return (BOOLEAN)(ListHead->Flink == ListHead);
}
static inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = Entry->Flink, Blink = Entry->Blink;
  Blink->Flink = Flink;
  Flink->Blink = Blink;
  return (BOOLEAN)(Flink == Blink);
}
static inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Flink;
  RemoveEntryList(Entry);
  return Entry;
}
static inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead) {
  PLIST_ENTRY Entry = ListHead->Blink;
  RemoveEntryList(Entry);
  return Entry;
}
static inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY Blink = ListHead->Blink;
  Entry->Flink = ListHead;
  Entry->Blink = Blink;
  Blink->Flink = Entry;
  ListHead->Blink = Entry;
}
static inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry) {
  PLIST_ENTRY Flink = ListHead->Flink;
  Entry->Flink = Flink;
  Entry->Blink = ListHead;
  Flink->Blink = Entry;
  ListHead->Flink = Entry;
}

/* Interlocked lists: the lock is taken at raised IRQL around the list operation. Each returns
 * the entry that was at the head (insert) or was removed (remove), NULL for an empty list. The
 * platform's fastcall exports serve the documented names. */
PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock);
PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                  PKSPIN_LOCK Lock);
PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
#define ExInterlockedInsertTailList ExfInterlockedInsertTailList
#define ExInterlockedInsertHeadList ExfInterlockedInsertHeadList
#define ExInterlockedRemoveHeadList ExfInterlockedRemoveHeadList

/* ---- Interlocked operations ---------------------------------------------------------------- */
LONG FASTCALL InterlockedIncrement(LONG volatile *Addend);
LONG FASTCALL InterlockedDecrement(LONG volatile *Addend);
LONG FASTCALL InterlockedExchange(LONG volatile *Target, LONG Value);
LONG FASTCALL InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comperand);
#ifndef _WIN32
PVOID FASTCALL InterlockedExchangePointer(PVOID volatile *Target, PVOID Value);
#endif

/* ---- Run-time library ---------------------------------------------------------------------- */
void NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
SIZE_T NTAPI RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length);
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define IsEqualGUID(a, b) RtlEqualMemory((a), (b), sizeof(GUID))

/* Wide formatting into 16-bit WCHAR buffers: %d %i %u %x %X %c %s (a wide string) %S (a narrow
 * string), %% ; flags '-' '0', a width, the 'l' and 'h' length modifiers. The buffer is not
 * bounded, as on the platform: the caller provides enough room. Returns the units written,
 * without the terminator. Drivers call them as swprintf and _snwprintf (kapi/driver.h); the
 * exported names differ so that they never stand in for the C library's own. */
int RtlWideSprintf(WCHAR *Buffer, const WCHAR *Format, ...);
int RtlWideSnprintf(WCHAR *Buffer, SIZE_T Count, const WCHAR *Format, ...);

/* ---- Debugger ------------------------------------------------------------------------------ */
/* printf-style; the line goes to the debugger's transcript. Returns STATUS_SUCCESS. */
ULONG DbgPrint(PCSTR Format, ...);
/* Recorded with the transcript position; the run goes on unless the scenario says stop. */
void NTAPI DbgBreakPoint(void);

/* ---- Bug checks ---------------------------------------------------------------------------- */
__attribute__((noreturn)) void NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                            ULONG_PTR BugCheckParameter2,
                                            ULONG_PTR BugCheckParameter3,
                                            ULONG_PTR BugCheckParameter4);
__attribute__((noreturn)) void NTAPI KeBugCheck(ULONG BugCheckCode);

KAPI_END

#include <string.h>

#ifdef _WIN32
#include "target_inline.h"
#endif
