// The PnP manager's thread: one queue of work, run in order, one item at a time, at
// PASSIVE_LEVEL. Every PnP request of the tree is sent from here, so requests never overlap and
// a request a driver causes while handling another (IoInvalidateDeviceRelations in a removal or
// a completion routine) waits its turn instead of running inside it.
#include <condition_variable>
#include <exception>
#include <thread>

#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/system.h"
#include "pnp_mgr.h"

namespace kernel::pnp::detail {
namespace {

struct Worker {
  std::mutex mutex;
  std::condition_variable wake;   // work queued, or stop asked
  std::condition_variable idle;   // queue empty and nothing running
  struct Item {
    std::function<void()> work;
    std::function<void()> dropped;  // called instead when the machine halted first
    SequencePlace cause = CurrentPlace();  // of the thread that handed it on
  };
  std::deque<Item> queue;
  bool running_item = false;
  bool stop = false;
  bool halted = false;                 // a bug check stopped the machine
  std::exception_ptr pending_failure;  // the bug check, for the next WaitIdle
  std::thread thread;
  std::thread::id thread_id;
};

Worker& TheWorker() {
  static Worker worker;
  return worker;
}

void Loop() {
  Worker& w = TheWorker();
  SetIrql(PASSIVE_LEVEL);
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&] { return w.stop || !w.queue.empty(); });
    if (w.queue.empty()) break;  // stop asked and nothing left
    auto item = std::move(w.queue.front());
    w.queue.pop_front();
    if (w.halted) {
      if (item.dropped) {
        lock.unlock();
        item.dropped();
        lock.lock();
      }
      if (w.queue.empty()) w.idle.notify_all();
      continue;
    }
    w.running_item = true;
    lock.unlock();
    Follow(item.cause);
    std::exception_ptr failure;
    try {
      item.work();
      ReleaseDeletedNodes();
    } catch (...) {
      failure = std::current_exception();
    }
    SetIrql(PASSIVE_LEVEL);  // a bug check may have left the thread raised
    lock.lock();
    w.running_item = false;
    if (failure) {
      w.halted = true;
      if (!w.pending_failure) w.pending_failure = failure;
    }
    if (w.queue.empty()) w.idle.notify_all();
  }
  w.idle.notify_all();
}

}  // namespace

bool OnPnpThread() { return std::this_thread::get_id() == TheWorker().thread_id; }

void StartWorker() {
  Worker& w = TheWorker();
  std::lock_guard lock(w.mutex);
  if (w.thread.joinable()) return;
  w.stop = false;
  w.halted = false;
  w.pending_failure = nullptr;
  w.queue.clear();
  w.thread = std::thread(Loop);
  w.thread_id = w.thread.get_id();
}

void StopWorker() {
  Worker& w = TheWorker();
  {
    std::lock_guard lock(w.mutex);
    if (!w.thread.joinable()) return;
    w.stop = true;
    w.halted = true;  // what is still queued belongs to a machine that is going away
  }
  w.wake.notify_all();
  w.thread.join();
  std::lock_guard lock(w.mutex);
  w.thread = std::thread();
  w.thread_id = std::thread::id();
  w.pending_failure = nullptr;
}

void Post(std::function<void()> work) {
  StartWorker();
  Worker& w = TheWorker();
  {
    std::lock_guard lock(w.mutex);
    if (w.halted) return;
    w.queue.push_back({std::move(work), nullptr});
  }
  w.wake.notify_one();
}

void Run(const std::function<void()>& work) {
  if (OnPnpThread()) {
    work();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::exception_ptr failure;
  StartWorker();
  Worker& w = TheWorker();
  {
    std::lock_guard lock(w.mutex);
    if (w.halted) {
      if (w.pending_failure) {
        auto rethrown = w.pending_failure;
        w.pending_failure = nullptr;
        std::rethrow_exception(rethrown);
      }
      return;
    }
    auto finish = [&] {
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_cv.notify_all();
    };
    w.queue.push_back({[&, finish] {
                         std::exception_ptr caught;
                         try {
                           work();
                         } catch (...) {
                           caught = std::current_exception();
                         }
                         failure = caught;
                         finish();  // the waiter's frame may be gone from here on
                         // Halts the worker, as any bug check does.
                         if (caught) std::rethrow_exception(caught);
                       },
                       finish});
  }
  w.wake.notify_one();
  std::unique_lock done_lock(done_mutex);
  done_cv.wait(done_lock, [&] { return done; });
  done_lock.unlock();
  if (failure) {
    // This caller sees the bug check now; WaitIdle need not show it again.
    std::unique_lock lock(w.mutex);
    w.idle.wait(lock, [&] { return !w.running_item; });
    if (w.pending_failure == failure) w.pending_failure = nullptr;
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

}  // namespace kernel::pnp::detail

namespace kernel::pnp {

void WaitIdle() {
  auto& w = detail::TheWorker();
  if (detail::OnPnpThread()) return;  // the PnP thread is never idle while it asks
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return (w.queue.empty() || w.halted) && !w.running_item; });
  if (w.pending_failure) {
    auto failure = w.pending_failure;
    w.pending_failure = nullptr;
    std::rethrow_exception(failure);
  }
}

bool IsPnpThread() { return detail::OnPnpThread(); }

}  // namespace kernel::pnp
