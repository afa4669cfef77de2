// One lock over every waitable thing of the Win32 stand-in, and the waits on it.
//
// A wait is satisfied at the moment something changes, under the lock, not when the waiting
// thread gets round to looking: so an auto-reset event wakes exactly one waiter, and at any
// moment the scheduler knows how many threads can still run. No runnable thread and no queued
// work is what WaitForQuiescence waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace win32::detail {

// Thrown out of a wait when the waiting thread's process has ended; caught where the thread
// started, so that the thread unwinds through the program's frames and ends.
struct ThreadTerminated {};

class Scheduler {
 public:
  using Lock = std::unique_lock<std::mutex>;

  static Scheduler& Get();

  std::mutex& mutex() { return mutex_; }

  // Blocks the calling thread (holding `lock`) until `try_satisfy` returns a value, which it is
  // asked for now and after every change; the value is the wait's result. Returns nullopt at the
  // deadline. Throws ThreadTerminated when `terminated` becomes true first. `counted`: the
  // calling thread is one of the stand-in's own (a thread of a program), counted as runnable.
  template <typename Result>
  std::optional<Result> Wait(Lock& lock, const std::function<std::optional<Result>()>& try_satisfy,
                             const std::function<bool()>& terminated,
                             std::optional<std::chrono::steady_clock::time_point> deadline,
                             bool counted);

  // Tells every blocked waiter that something changed (under the lock).
  void Changed();

  // Threads that can run: a Win32 thread counts from its creation to its end, except while it
  // is blocked in a wait that nothing has satisfied yet.
  void ThreadStarted();  // under the lock
  void ThreadEnded();    // under the lock
  int Runnable() const { return runnable_; }

  // Waits (holding `lock`) until `condition` holds or the time is up; the caller is not a
  // waiter the scheduler counts (a controller outside the programs).
  bool WaitUntil(Lock& lock, const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout);
  // Waits (holding `lock`) until nothing can run and `idle` holds, or the time is up.
  bool WaitIdle(Lock& lock, const std::function<bool()>& idle, std::chrono::milliseconds timeout);

 private:
  struct Waiter {
    std::function<bool()> try_satisfy;  // true once satisfied (the result is kept by the caller)
    std::function<bool()> terminated;
    bool done = false;
    bool killed = false;
    bool counted = true;
    Waiter* next = nullptr;
  };
  void Reevaluate();

  std::mutex mutex_;
  std::condition_variable changed_;
  Waiter* waiters_ = nullptr;
  int runnable_ = 0;
};

template <typename Result>
std::optional<Result> Scheduler::Wait(
    Lock& lock, const std::function<std::optional<Result>()>& try_satisfy,
    const std::function<bool()>& terminated,
    std::optional<std::chrono::steady_clock::time_point> deadline, bool counted) {
  if (terminated()) throw ThreadTerminated{};
  if (auto now = try_satisfy()) return now;
  std::optional<Result> result;
  Waiter waiter;
  waiter.try_satisfy = [&] {
    result = try_satisfy();
    return result.has_value();
  };
  waiter.terminated = terminated;
  waiter.counted = counted;
  waiter.next = waiters_;
  waiters_ = &waiter;
  if (counted) --runnable_;
  changed_.notify_all();  // the idle watcher may now see nothing runnable
  while (!waiter.done) {
    if (deadline) {
      if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout && !waiter.done) {
        waiter.done = true;  // timed out: runnable again, unsatisfied
        if (counted) ++runnable_;
      }
    } else {
      changed_.wait(lock);
    }
  }
  for (Waiter** link = &waiters_; *link != nullptr; link = &(*link)->next) {
    if (*link == &waiter) {
      *link = waiter.next;
      break;
    }
  }
  if (waiter.killed) throw ThreadTerminated{};
  return result;
}

}  // namespace win32::detail
