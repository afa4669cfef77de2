/*
 * Settles waiting threads under one lock and counts those able to run. A change of state goes
 * through Changed, which marks each waiter whose condition now holds and then wakes everyone.
 * WaitIdle relies on that count.
 */
#include "scheduler.h"

namespace win32::detail {

Scheduler& Scheduler::Get() {
  static Scheduler scheduler;
  return scheduler;
}

void Scheduler::Reevaluate() {
  for (Waiter* waiter = waiters_; waiter != nullptr; waiter = waiter->next) {
    if (waiter->done) continue;
    if (waiter->terminated()) {
      waiter->done = waiter->killed = true;
      // Counted when the wait is settled, not when the thread wakes, so WaitIdle sees no false
      // zero between.
      if (waiter->counted) ++runnable_;
    } else if (waiter->try_satisfy()) {
      waiter->done = true;
      if (waiter->counted) ++runnable_;
    }
  }
}

void Scheduler::Changed() {
  Reevaluate();
  changed_.notify_all();
}

void Scheduler::ThreadStarted() {
  ++runnable_;
  changed_.notify_all();
}

void Scheduler::ThreadEnded() {
  --runnable_;
  changed_.notify_all();
}

bool Scheduler::WaitUntil(Lock& lock, const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
  return changed_.wait_for(lock, timeout, condition);
}

bool Scheduler::WaitIdle(Lock& lock, const std::function<bool()>& idle,
                         std::chrono::milliseconds timeout) {
  return changed_.wait_for(lock, timeout, [&] { return runnable_ == 0 && idle(); });
}

}  // namespace win32::detail
