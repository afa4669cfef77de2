// The completions of threaded requests, queued for the thread that built each request and run
// there when its IRQL lets them in: the stand-in's form of the platform's completion APC.
#include "thread_completion.h"

#include <atomic>
#include <deque>
#include <string>
#include <unordered_set>

#include "ex_services.h"
#include "kernel/findings.h"
#include "kernel/irql.h"
#include "kernel/system.h"

namespace kernel::detail {
namespace {

struct Pending {
  PKEVENT event = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::function<void()> finish;
};

// One thread's queue; lives as long as the thread (a finish left at its end runs there).
struct RequestThread {
  std::deque<Pending> pending;   // under the dispatcher lock
  std::atomic<int> queued{0};    // pending.size(), readable without the lock
  RequestThread();
  ~RequestThread();
};

// The threads that own requests, under the dispatcher lock. Never destroyed: threads may end
// after the process's static objects.
std::unordered_set<RequestThread*>& LiveThreads() {
  static auto* live = new std::unordered_set<RequestThread*>;
  return *live;
}

thread_local RequestThread* current = nullptr;
thread_local bool running = false;

RequestThread::RequestThread() {
  std::lock_guard guard(DispatcherLock());
  LiveThreads().insert(this);
  current = this;
}

RequestThread::~RequestThread() {
  std::deque<Pending> left;
  {
    std::lock_guard guard(DispatcherLock());
    LiveThreads().erase(this);
    left.swap(pending);
    queued = 0;
  }
  current = nullptr;
  for (Pending& p : left) p.finish();
}

RequestThread& Mine() {
  thread_local RequestThread mine;
  return mine;
}

// Takes the first `count` queued completions of `thread` (all when count is negative).
std::deque<Pending> Take(RequestThread& thread, long count) {
  std::lock_guard guard(DispatcherLock());
  std::deque<Pending> taken;
  while (!thread.pending.empty() && count-- != 0) {
    taken.push_back(std::move(thread.pending.front()));
    thread.pending.pop_front();
  }
  thread.queued = static_cast<int>(thread.pending.size());
  return taken;
}

void Run(std::deque<Pending>& due) {
  running = true;
  for (Pending& p : due) p.finish();
  running = false;
}

// A machine that shuts down takes its requests with it: nothing queued outlives it.
void DropAll() {
  std::lock_guard guard(DispatcherLock());
  for (RequestThread* thread : LiveThreads()) {
    thread->pending.clear();
    thread->queued = 0;
  }
}
[[maybe_unused]] const bool registered = [] {
  OnBoot(&DropAll);
  OnShutdown(&DropAll);
  return true;
}();

}  // namespace

PVOID CurrentRequestThread() { return &Mine(); }

namespace {

// Whether a finish for `owner` runs now: in the requester itself below APC_LEVEL and outside a
// finish, or anywhere once the requester has ended. Call with the dispatcher lock held.
bool RunsNowLocked(const RequestThread& self, RequestThread* owner) {
  return owner == &self ? CurrentIrql() < APC_LEVEL && !running : !LiveThreads().contains(owner);
}

}  // namespace

bool FinishesNow(PVOID thread) {
  RequestThread& self = Mine();
  auto* owner = static_cast<RequestThread*>(thread);
  if (owner == &self) {
    // The requester itself: its IRQL and whether it is running a finish are its own state.
    if (CurrentIrql() >= APC_LEVEL || running) return false;
  } else {
    std::lock_guard guard(DispatcherLock());
    if (!RunsNowLocked(self, owner)) return false;
  }
  RunThreadCompletions();  // what this thread had queued before goes first
  return true;
}

void FinishInThread(PVOID thread, PKEVENT event, PDEVICE_OBJECT device,
                    std::function<void()> finish) {
  RequestThread& self = Mine();
  auto* owner = static_cast<RequestThread*>(thread);
  {
    std::lock_guard guard(DispatcherLock());
    if (!RunsNowLocked(self, owner)) {
      owner->pending.push_back(Pending{event, device, std::move(finish)});
      owner->queued = static_cast<int>(owner->pending.size());
      DispatcherSignalled().notify_all();
      return;
    }
  }
  RunThreadCompletions();  // what this thread had queued before goes first
  finish();
}

void RunThreadCompletions() {
  RequestThread* me = current;
  if (me == nullptr || me->queued == 0 || running || CurrentIrql() >= APC_LEVEL) return;
  std::deque<Pending> due = Take(*me, -1);
  Run(due);
}

bool CompletionsDue(const DISPATCHER_HEADER* waited) {
  RequestThread* me = current;
  if (me == nullptr || me->pending.empty() || running) return false;
  if (CurrentIrql() < APC_LEVEL) return true;
  for (const Pending& p : me->pending) {
    if (p.event != nullptr && &p.event->Header == waited) return true;
  }
  return false;
}

void RunDueCompletions(const DISPATCHER_HEADER* waited, const void* caller) {
  RequestThread* me = current;
  if (me == nullptr) return;
  if (CurrentIrql() < APC_LEVEL) {
    RunThreadCompletions();
    return;
  }
  // Above APC_LEVEL the platform would never run the completion this wait needs: the thread
  // would wait for ever. The finding says so; the completions up to that one run here so that
  // the machine goes on.
  long count = 0;
  {
    std::lock_guard guard(DispatcherLock());
    for (const Pending& p : me->pending) {
      ++count;
      if (p.event != nullptr && &p.event->Header == waited) break;
    }
  }
  std::deque<Pending> due = Take(*me, count);
  if (!due.empty()) {
    ReportFindingAt(caller, rule::WaitBlocksCompletion, due.back().device,
                    "a wait at IRQL " + std::to_string(CurrentIrql()) +
                        " for the event of a request this thread built: its completion runs in "
                        "this thread only below APC_LEVEL, so the wait would never end");
  }
  Run(due);
}

}  // namespace kernel::detail
