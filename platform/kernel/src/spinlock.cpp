// Spin locks: a real lock word in driver memory holding its owner, taken at DISPATCH_LEVEL.
#include <atomic>
#include <string>
#include <thread>

#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "race_annotations.h"

namespace kernel::detail {
namespace {

// The address of a thread-local object, so it is never zero and differs between live threads; that
// leaves 0 free to mean an unheld lock.
ULONG_PTR Token() { return reinterpret_cast<ULONG_PTR>(CurrentThreadToken()); }

// Only an IRQL below DISPATCH_LEVEL is refused; a higher one passes.
void RequireDispatchLevel(const char* what, const void* caller) {
  const uint8_t irql = CurrentIrql();
  if (irql < DISPATCH_LEVEL) {
    RaiseBugCheckAt(caller, bugcode::IRQL_NOT_GREATER_OR_EQUAL, DISPATCH_LEVEL, irql, 0, 0,
                    std::string(what) + " at IRQL " + std::to_string(irql) +
                        ", below DISPATCH_LEVEL");
  }
}

}  // namespace

void TakeSpinLock(PKSPIN_LOCK lock, const void* caller) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR me = Token();
  // Only this thread ever stores its own token, so a match cannot be a stale reading. Without the
  // check the loop below would wait for itself for ever.
  if (word.load() == me) {
    RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1000,
                    StableAddress(lock), 0, 0,
                    "a spin lock acquired again by the thread that holds it");
  }
  for (;;) {
    // A failed exchange overwrites this with the owner it saw. Left unreset, the next turn would
    // match that owner's token and take a held lock.
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) {
      ANNOTATE_HAPPENS_AFTER(lock);
      return;
    }
    std::this_thread::yield();
  }
}

void GiveSpinLock(PKSPIN_LOCK lock, const void* caller) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  ULONG_PTR expected = Token();
  // Must precede the exchange: once the word is 0, another thread may take the lock at once.
  ANNOTATE_HAPPENS_BEFORE(lock);
  // The strong form, since a spurious failure would be reported as a wrong release. On failure
  // `expected` holds the real owner, which picks the message.
  if (!word.compare_exchange_strong(expected, 0, std::memory_order_release)) {
    RaiseBugCheckAt(caller, bugcode::SPIN_LOCK_NOT_OWNED, StableAddress(lock), 0, 0, 0,
                    expected == 0 ? "releasing a spin lock that is not held"
                                  : "releasing a spin lock held by another thread");
  }
}

}  // namespace kernel::detail

extern "C" {

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  const void* caller = __builtin_return_address(0);
  const KIRQL previous = kernel::detail::RaiseIrqlFrom(DISPATCH_LEVEL, caller);
  // If taking the lock throws, the thread must not stay at DISPATCH_LEVEL; OldIrql is written only
  // on success.
  try {
    kernel::detail::TakeSpinLock(SpinLock, caller);
  } catch (...) {
    kernel::SetIrql(previous);
    throw;
  }
  *OldIrql = previous;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  const void* caller = __builtin_return_address(0);
  // The lock goes first, because lowering the IRQL can run queued completions, which must not run
  // under it.
  kernel::detail::GiveSpinLock(SpinLock, caller);
  kernel::detail::LowerIrqlFrom(NewIrql, caller);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  const void* caller = __builtin_return_address(0);
  // IRQL is checked, not changed, so there is no old level to hand back.
  kernel::detail::RequireDispatchLevel("KeAcquireSpinLockAtDpcLevel", caller);
  kernel::detail::TakeSpinLock(SpinLock, caller);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  const void* caller = __builtin_return_address(0);
  kernel::detail::RequireDispatchLevel("KeReleaseSpinLockFromDpcLevel", caller);
  kernel::detail::GiveSpinLock(SpinLock, caller);
}

}  // extern "C"
