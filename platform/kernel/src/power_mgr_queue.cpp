// One power request at a time per stack and kind. A system request and a device request may be
// active on a stack together (a policy owner asks for its device state while it holds the
// system request), but a second request of a kind waits until a driver has called
// PoStartNextPowerIrp for the first, or the first has completed. Held requests are sent by the
// power manager's thread at PASSIVE_LEVEL, never from inside the PoStartNextPowerIrp that frees
// their way, which may run at DISPATCH_LEVEL in a driver's dispatch routine.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/pnp.h"
#include "kernel/system.h"
#include "power_mgr.h"

namespace kernel::power::detail {
namespace {

enum class Kind { System, Device, Unserialised };

struct Held {
  PDEVICE_OBJECT top = nullptr;
  PIRP irp = nullptr;
};

struct Slot {
  PIRP active = nullptr;
  std::deque<Held> waiting;
};

struct Queues {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<PDEVICE_OBJECT, Kind>, Slot> slots;  // by the stack's PDO (or its top)
  std::map<PIRP, std::pair<PDEVICE_OBJECT, Kind>> active;  // where each active request sits
  std::deque<Held> to_send;                                // released, for the power thread
  int sending = 0;
  int waiting = 0;  // held in slots
  bool stop = false;
  std::thread thread;
};

Queues& TheQueues() {
  static Queues queues;
  return queues;
}

Kind KindOf(PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  if (location->MinorFunction != IRP_MN_SET_POWER && location->MinorFunction != IRP_MN_QUERY_POWER) {
    return Kind::Unserialised;
  }
  return location->Parameters.Power.Type == SystemPowerState ? Kind::System : Kind::Device;
}

PDEVICE_OBJECT StackKey(PDEVICE_OBJECT top) {
  const pnp::NodeId node = pnp::FindNode(top);
  if (node == 0) return top;
  const auto info = pnp::Node(node);
  return info ? info->pdo : top;
}

void Send(const Held& held) {
  SetIrql(PASSIVE_LEVEL);
  PoCallDriver(held.top, held.irp);
}

void Loop() {
  Queues& q = TheQueues();
  std::unique_lock lock(q.mutex);
  for (;;) {
    q.changed.wait(lock, [&] { return q.stop || !q.to_send.empty(); });
    if (q.to_send.empty()) return;
    Held held = q.to_send.front();
    q.to_send.pop_front();
    ++q.sending;
    lock.unlock();
    try {
      Send(held);
    } catch (const BugCheckException&) {
      // Recorded by the bug check itself; the machine is stopped and the run reports it.
    }
    lock.lock();
    --q.sending;
    q.changed.notify_all();
  }
}

void StartThread(Queues& q) {
  if (!q.thread.joinable()) {
    q.stop = false;
    q.thread = std::thread(Loop);
  }
}

}  // namespace

void Dispatch(PDEVICE_OBJECT top, PIRP irp, std::size_t record) {
  Queues& q = TheQueues();
  const Kind kind = KindOf(irp);
  if (kind != Kind::Unserialised) {
    const auto key = std::make_pair(StackKey(top), kind);
    std::lock_guard lock(q.mutex);
    Slot& slot = q.slots[key];
    if (slot.active != nullptr) {
      slot.waiting.push_back({top, irp});
      ++q.waiting;
      MarkQueued(record);
      return;
    }
    slot.active = irp;
    q.active[irp] = key;
  }
  const NTSTATUS status = PoCallDriver(top, irp);
  (void)status;
}

void Release(PIRP irp) {
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  auto where = q.active.find(irp);
  if (where == q.active.end()) return;
  Slot& slot = q.slots[where->second];
  const auto key = where->second;
  q.active.erase(where);
  slot.active = nullptr;
  if (!slot.waiting.empty()) {
    Held next = slot.waiting.front();
    slot.waiting.pop_front();
    --q.waiting;
    slot.active = next.irp;
    q.active[next.irp] = key;
    q.to_send.push_back(next);
    StartThread(q);
  }
  q.changed.notify_all();
}

bool Busy() {
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  return q.waiting != 0 || !q.to_send.empty() || q.sending != 0;
}

void WaitUntilQuiet() {
  Queues& q = TheQueues();
  std::unique_lock lock(q.mutex);
  // A request a driver never released stays active for ever: that is the driver's fault, and
  // only what it holds back is waited for.
  q.changed.wait(lock, [&] { return q.waiting == 0 && q.to_send.empty() && q.sending == 0; });
}

void ResetQueues() {
  Queues& q = TheQueues();
  {
    std::lock_guard lock(q.mutex);
    q.stop = true;
    q.to_send.clear();
  }
  q.changed.notify_all();
  if (q.thread.joinable()) q.thread.join();
  std::lock_guard lock(q.mutex);
  q.thread = std::thread();
  q.slots.clear();
  q.active.clear();
  q.sending = 0;
  q.waiting = 0;
  q.stop = false;
}

}  // namespace kernel::power::detail
