// Interlocked lists and counts. The list routines take the caller's spin lock around the list
// operation at DISPATCH_LEVEL (or the caller's level, if higher) and give the IRQL back after.
#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/irql.h"
#include "race_annotations.h"

namespace kernel {
namespace {

// Gives drivers list operations guarded by a spin lock, and atomic operations on single values.
// The list routines hand UnderLock a lambda that reads and changes the list within one hold of the
// lock, so the returned entry fits the list that was changed. The value routines take no spin lock
// and use sequentially consistent builtins.
template <typename Operation>
PLIST_ENTRY UnderLock(PKSPIN_LOCK lock, const void* caller, Operation operation) {
  const uint8_t previous = CurrentIrql();
  // Raised before the lock is taken and lowered after it is given back, so the lock is not held
  // below DISPATCH_LEVEL.
  if (previous < DISPATCH_LEVEL) SetIrql(DISPATCH_LEVEL);
  detail::TakeSpinLock(lock, caller);
  PLIST_ENTRY result = operation();
  detail::GiveSpinLock(lock, caller);
  SetIrql(previous);
  return result;
}

PLIST_ENTRY HeadOrNull(PLIST_ENTRY head) { return IsListEmpty(head) ? nullptr : head->Flink; }

}  // namespace
}  // namespace kernel

extern "C" {

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  return kernel::UnderLock(Lock, __builtin_return_address(0), [&] {
    // Read before the insertion: afterwards a list that was empty would yield ListEntry instead of
    // null.
    PLIST_ENTRY first = kernel::HeadOrNull(ListHead);
    InsertTailList(ListHead, ListEntry);
    return first;
  });
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                        PKSPIN_LOCK Lock) {
  return kernel::UnderLock(Lock, __builtin_return_address(0), [&] {
    PLIST_ENTRY first = kernel::HeadOrNull(ListHead);
    InsertHeadList(ListHead, ListEntry);
    return first;
  });
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  return kernel::UnderLock(Lock, __builtin_return_address(0), [&]() -> PLIST_ENTRY {
    // Without this test an empty list would hand back its own head, which is no entry.
    if (IsListEmpty(ListHead)) return nullptr;
    return RemoveHeadList(ListHead);
  });
}

LONG InterlockedIncrement(LONG volatile* Addend) {
  return kernel::detail::OrderedAt(Addend, [&] { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}

LONG InterlockedDecrement(LONG volatile* Addend) {
  // Yields the value after the subtraction, so a count going from 1 to 0 returns 0.
  return kernel::detail::OrderedAt(Addend, [&] { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); });
}

LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  // On a mismatch the builtin stores the value found in Comperand: with 5 at Destination and 3
  // expected, 5 stays and is returned.
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comperand;  // the value found, whether or not it was exchanged
}

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

}  // extern "C"
