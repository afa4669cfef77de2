// One power request at a time per device object and kind, as PoCallDriver keeps them. A system
// request and a device request may be active on a device object together (a policy owner asks
// for its device state while it holds the system request), but a second request of a kind for
// a device object waits until that device's driver called PoStartNextPowerIrp for the first (or
// the first completed past it). Requests that waited, and requests for a pageable device object
// that were passed on above PASSIVE_LEVEL, are sent by the power manager's own thread, never
// from inside the PoStartNextPowerIrp that freed their way (which may run at DISPATCH_LEVEL in a
// driver's dispatch routine).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/system.h"
#include "power_mgr.h"

namespace kernel::power::detail {
namespace {

enum class Kind { System, Device, Unserialised };
using Key = std::pair<PDEVICE_OBJECT, Kind>;

struct Held {
  PDEVICE_OBJECT device = nullptr;
  PIRP irp = nullptr;
};

struct Slot {
  PIRP active = nullptr;
  std::deque<PIRP> waiting;
};

struct Queues {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Slot> slots;
  std::map<PIRP, std::vector<Key>> active;    // the device objects each request is active on
  std::map<PIRP, std::size_t> records;        // requests the power manager recorded at the top
  std::deque<Held> to_send;                   // for the power thread
  int sending = 0;
  int waiting = 0;  // held in slots
  bool stop = false;
  std::thread thread;
};

Queues& TheQueues() {
  static Queues queues;
  return queues;
}

// Read from the location the request is about to be given (PoCallDriver has not moved it yet).
Kind KindOf(PIRP irp) {
  const PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  if (location->MajorFunction != IRP_MJ_POWER ||
      (location->MinorFunction != IRP_MN_SET_POWER &&
       location->MinorFunction != IRP_MN_QUERY_POWER)) {
    return Kind::Unserialised;
  }
  return location->Parameters.Power.Type == SystemPowerState ? Kind::System : Kind::Device;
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
      SetIrql(PASSIVE_LEVEL);
      io::SendPower(held.device, held.irp, nullptr);
    } catch (const BugCheckException&) {
      // Recorded by the bug check itself; the machine is stopped and the run reports it.
    }
    lock.lock();
    --q.sending;
    q.changed.notify_all();
  }
}

// Call with the mutex held.
void StartThread(Queues& q) {
  if (!q.thread.joinable()) {
    q.stop = false;
    q.thread = std::thread(Loop);
  }
}

// Call with the mutex held.
void ReleaseLocked(Queues& q, PIRP irp, const Key& key) {
  Slot& slot = q.slots[key];
  if (slot.active != irp) return;
  slot.active = nullptr;
  if (!slot.waiting.empty()) {
    PIRP next = slot.waiting.front();
    slot.waiting.pop_front();
    --q.waiting;
    slot.active = next;
    q.active[next].push_back(key);
    q.to_send.push_back({key.first, next});
    StartThread(q);
  }
  q.changed.notify_all();
}

}  // namespace

void Dispatch(PDEVICE_OBJECT top, PIRP irp, std::size_t record) {
  {
    Queues& q = TheQueues();
    std::lock_guard lock(q.mutex);
    q.records[irp] = record;
  }
  PoCallDriver(top, irp);
}

bool Admit(PDEVICE_OBJECT device, PIRP irp) {
  const Kind kind = KindOf(irp);
  if (kind == Kind::Unserialised) return true;
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  const Key key{device, kind};
  Slot& slot = q.slots[key];
  if (slot.active != nullptr && slot.active != irp) {
    slot.waiting.push_back(irp);
    ++q.waiting;
    const auto record = q.records.find(irp);
    if (record != q.records.end()) MarkQueued(record->second);
    return false;
  }
  slot.active = irp;
  q.active[irp].push_back(key);
  return true;
}

void SendLater(PDEVICE_OBJECT device, PIRP irp) {
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  q.to_send.push_back({device, irp});
  StartThread(q);
  q.changed.notify_all();
}

void Release(PDEVICE_OBJECT device, PIRP irp) {
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  auto where = q.active.find(irp);
  if (where == q.active.end()) return;
  std::vector<Key>& keys = where->second;
  for (auto key = keys.begin(); key != keys.end(); ++key) {
    if (key->first != device) continue;
    const Key released = *key;
    keys.erase(key);
    if (keys.empty()) q.active.erase(where);
    ReleaseLocked(q, irp, released);
    return;
  }
}

void ReleaseAll(PIRP irp) {
  Queues& q = TheQueues();
  std::lock_guard lock(q.mutex);
  q.records.erase(irp);
  auto where = q.active.find(irp);
  if (where == q.active.end()) return;
  const std::vector<Key> keys = where->second;
  q.active.erase(where);
  for (const Key& key : keys) ReleaseLocked(q, irp, key);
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
  q.records.clear();
  q.sending = 0;
  q.waiting = 0;
  q.stop = false;
}

}  // namespace kernel::power::detail
