// Events, waits and fast mutexes. Events live in driver memory as plain structures; the waiting
// itself happens here, on one lock and one condition variable for the whole machine, so that a
// wait really blocks the calling thread until another thread signals.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "thread_completion.h"

namespace kernel {
namespace {

std::mutex dispatcher_lock;
std::condition_variable dispatcher_signalled;

thread_local const char thread_token = 0;

bool IsSynchronization(const DISPATCHER_HEADER& header) {
  return header.Type == SynchronizationEvent;
}

}  // namespace

namespace detail {
const void* CurrentThreadToken() { return &thread_token; }
std::mutex& DispatcherLock() { return dispatcher_lock; }
std::condition_variable& DispatcherSignalled() { return dispatcher_signalled; }

void InitializeUnsharedEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  event->Header.Type = static_cast<UCHAR>(type);
  event->Header.Absolute = 0;
  event->Header.Size = sizeof(KEVENT) / sizeof(ULONG);
  event->Header.Inserted = 0;
  event->Header.SignalState = state ? 1 : 0;
  InitializeListHead(&event->Header.WaitListHead);
}
}  // namespace detail

namespace {

// Waits for the header to be signalled and satisfies the wait. `timeout` follows the platform's
// convention: null waits for ever, negative is relative in 100 ns units, zero polls; an absolute
// time (positive) lies in the past of a machine that keeps no calendar, so it polls too. While it
// waits, the thread runs the completions of its threaded requests that become due.
NTSTATUS WaitFor(DISPATCHER_HEADER& header, const LARGE_INTEGER* timeout, const void* caller) {
  using Clock = std::chrono::steady_clock;
  const bool polls = timeout != nullptr && timeout->QuadPart >= 0;
  const auto deadline = timeout != nullptr && timeout->QuadPart < 0
                            ? Clock::now() + std::chrono::nanoseconds(-timeout->QuadPart * 100)
                            : Clock::time_point::max();
  std::unique_lock guard(dispatcher_lock);
  for (;;) {
    if (header.SignalState != 0) break;
    if (detail::CompletionsDue(&header)) {
      guard.unlock();
      detail::RunDueCompletions(&header, caller);
      guard.lock();
      continue;
    }
    if (polls) return STATUS_TIMEOUT;
    if (timeout == nullptr) {
      dispatcher_signalled.wait(guard);
    } else if (dispatcher_signalled.wait_until(guard, deadline) == std::cv_status::timeout &&
               header.SignalState == 0 && !detail::CompletionsDue(&header)) {
      return STATUS_TIMEOUT;
    }
  }
  if (IsSynchronization(header)) header.SignalState = 0;
  return STATUS_SUCCESS;
}

[[noreturn]] void RaiseSelfDeadlock(const void* object, const char* what, const void* caller) {
  RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1000,
                  StableAddress(object), 0, 0,
                  std::string(what) + " acquired again by the thread that holds it");
}

}  // namespace
}  // namespace kernel

extern "C" {

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard guard(kernel::dispatcher_lock);
  kernel::detail::InitializeUnsharedEvent(Event, Type, State);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  (void)Increment;
  (void)Wait;
  kernel::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent", __builtin_return_address(0));
  LONG previous;
  {
    std::lock_guard guard(kernel::dispatcher_lock);
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
  }
  kernel::dispatcher_signalled.notify_all();
  return previous;
}

void KeClearEvent(PRKEVENT Event) {
  std::lock_guard guard(kernel::dispatcher_lock);
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  std::lock_guard guard(kernel::dispatcher_lock);
  const LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  // A thread that polls its request's event runs that request's completion first, as the
  // platform's APC would have run at once for a thread below APC_LEVEL.
  kernel::detail::RunThreadCompletions();
  std::lock_guard guard(kernel::dispatcher_lock);
  return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  (void)WaitReason;
  (void)WaitMode;
  (void)Alertable;
  const bool polls = Timeout != nullptr && Timeout->QuadPart == 0;
  kernel::detail::RequireIrqlAtMost(polls ? DISPATCH_LEVEL : APC_LEVEL,
                                    polls ? "KeWaitForSingleObject" :
                                            "KeWaitForSingleObject with a time-out",
                                    __builtin_return_address(0));
  return kernel::WaitFor(static_cast<DISPATCHER_HEADER*>(Object)[0], Timeout,
                         __builtin_return_address(0));
}

void ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = 0;
  KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  const void* caller = __builtin_return_address(0);
  kernel::detail::RequireIrqlAtMost(APC_LEVEL, "ExAcquireFastMutex", caller);
  const KIRQL previous = kernel::detail::RaiseIrqlFrom(APC_LEVEL, caller);
  const void* me = kernel::detail::CurrentThreadToken();
  std::unique_lock guard(kernel::dispatcher_lock);
  if (FastMutex->Owner == me) {
    guard.unlock();
    kernel::SetIrql(previous);
    kernel::RaiseSelfDeadlock(FastMutex, "a fast mutex", caller);
  }
  if (FastMutex->Count != 1) {
    ++FastMutex->Contention;
    kernel::dispatcher_signalled.wait(guard, [&] { return FastMutex->Count == 1; });
  }
  FastMutex->Count = 0;
  FastMutex->Owner = const_cast<void*>(me);
  FastMutex->OldIrql = previous;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL previous;
  {
    std::lock_guard guard(kernel::dispatcher_lock);
    previous = static_cast<KIRQL>(FastMutex->OldIrql);
    FastMutex->Owner = nullptr;
    FastMutex->Count = 1;
  }
  kernel::dispatcher_signalled.notify_all();
  kernel::detail::LowerIrqlFrom(previous, __builtin_return_address(0));
}

}  // extern "C"
