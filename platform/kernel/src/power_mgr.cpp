// The power manager: system sleep and wake turned into power requests down the device tree,
// device power requests for one node, and the record of every power request sent to the top of
// a stack.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel/irql.h"
#include "kernel/power.h"
#include "kernel/system.h"
#include "power_mgr.h"

namespace kernel::power::detail {
namespace {

struct State {
  std::mutex mutex;
  std::vector<RequestRecord> records;
  SYSTEM_POWER_STATE system = PowerSystemWorking;
};

State& TheState() {
  static State state;
  return state;
}

// One of our own requests: finished for us at the top of its completion (the status block filled,
// the event signalled), then released, recorded and freed by whoever waits for it.
struct Pending {
  KEVENT done;
  IO_STATUS_BLOCK io_status{};
  std::size_t record = 0;
};

NTSTATUS Finish(PIRP irp, Pending* pending) {
  KeWaitForSingleObject(&pending->done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = pending->io_status.Status;
  ReleaseAll(irp);  // a request completed without PoStartNextPowerIrp frees its way too
  SetRecordStatus(pending->record, status);
  IoFreeIrp(irp);
  delete pending;
  return status;
}

std::size_t RecordFor(PDEVICE_OBJECT top, PIRP irp, bool by_driver) {
  const PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  RequestRecord record;
  record.step = CurrentStep();
  record.node = pnp::FindNode(top);
  record.target = top;
  record.minor = location->MinorFunction;
  if (location->MinorFunction == IRP_MN_WAIT_WAKE) {
    record.type = SystemPowerState;
    record.state = location->Parameters.WaitWake.PowerState;
  } else {
    record.type = location->Parameters.Power.Type;
    record.state = location->Parameters.Power.State.SystemState;
  }
  record.requested_by_driver = by_driver;
  record.sequence = NextSequence();
  return AddRecord(record);
}

// Builds one of our own power requests for the top of the node's stack and sends it; waits for
// it unless `wait` is false. Returns its final status (STATUS_PENDING when not waited for).
NTSTATUS SendOwn(pnp::NodeId node, uint8_t minor, POWER_STATE_TYPE type, ULONG state,
                 POWER_ACTION action, bool wait) {
  const auto info = pnp::Node(node);
  if (!info || info->stack.empty()) return STATUS_NO_SUCH_DEVICE;
  PDEVICE_OBJECT top = IoGetAttachedDevice(info->pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_POWER;
  location->MinorFunction = minor;
  if (minor == IRP_MN_WAIT_WAKE) {
    location->Parameters.WaitWake.PowerState = static_cast<SYSTEM_POWER_STATE>(state);
  } else {
    location->Parameters.Power.Type = type;
    if (type == SystemPowerState) {
      location->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(state);
    } else {
      location->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    }
    location->Parameters.Power.ShutdownType = action;
  }
  auto* pending = new Pending;
  KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
  irp->UserEvent = &pending->done;
  irp->UserIosb = &pending->io_status;
  pending->record = RecordFor(top, irp, false);
  Dispatch(top, irp, pending->record);
  if (wait) return Finish(irp, pending);
  // Nobody waits (a wait-wake stays with the drivers): a thread of its own cleans up.
  std::thread([irp, pending] { Finish(irp, pending); }).detach();
  return STATUS_PENDING;
}

// Started nodes, parents before children.
std::vector<pnp::NodeId> StartedTopDown() {
  std::vector<pnp::NodeId> order;
  for (pnp::NodeId id : pnp::TreeOrder()) {
    const auto info = pnp::Node(id);
    if (info && info->state == pnp::NodeState::Started) order.push_back(id);
  }
  return order;
}

// The records of the requests drivers asked for that are still in flight.
struct Requested {
  std::mutex mutex;
  std::map<PIRP, std::size_t> of_irp;
};
Requested& RequestedRecords() {
  static Requested requested;
  return requested;
}

void Reset() {
  ResetQueues();
  {
    std::lock_guard lock(RequestedRecords().mutex);
    RequestedRecords().of_irp.clear();
  }
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.records.clear();
  s.system = PowerSystemWorking;
}

// The I/O manager hands us the requests drivers ask for and tells us of PoStartNextPowerIrp.
[[maybe_unused]] const bool registered = [] {
  OnBoot([] {
    Reset();
    PowerHooks hooks;
    hooks.send_requested = [](PDEVICE_OBJECT top, PIRP irp) {
      const std::size_t record = RecordFor(top, irp, true);
      {
        std::lock_guard lock(RequestedRecords().mutex);
        RequestedRecords().of_irp[irp] = record;
      }
      Dispatch(top, irp, record);
    };
    // A request a driver asked for ends in its requester's completion; its status goes into
    // its record then.
    hooks.requested_done = [](PIRP irp, NTSTATUS status) {
      std::optional<std::size_t> record;
      {
        std::lock_guard lock(RequestedRecords().mutex);
        auto found = RequestedRecords().of_irp.find(irp);
        if (found != RequestedRecords().of_irp.end()) {
          record = found->second;
          RequestedRecords().of_irp.erase(found);
        }
      }
      if (record) SetRecordStatus(*record, status);
    };
    SetPowerHooks(std::move(hooks));
  });
  OnShutdown([] {
    SetPowerHooks({});
    ResetQueues();
  });
  return true;
}();

}  // namespace

std::size_t AddRecord(RequestRecord record) {
  if (!KeepsRecords(records::Power)) return SIZE_MAX;  // nothing to fill in later
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.records.push_back(record);
  return s.records.size() - 1;
}

void SetRecordStatus(std::size_t record, NTSTATUS status) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  if (record < s.records.size()) s.records[record].status = status;
}

void MarkQueued(std::size_t record) {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  if (record < s.records.size()) s.records[record].was_queued = true;
}

}  // namespace kernel::power::detail

namespace kernel::power {

using namespace detail;

NTSTATUS Sleep(SYSTEM_POWER_STATE state) {
  if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
  pnp::WaitIdle();
  auto order = StartedTopDown();
  std::reverse(order.begin(), order.end());  // leaves first
  const POWER_ACTION action = state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const NTSTATUS status =
        SendOwn(order[i], IRP_MN_QUERY_POWER, SystemPowerState, state, action, true);
    if (NT_SUCCESS(status) || status == STATUS_NOT_SUPPORTED) continue;
    // Refused: every stack that saw the query is told again that the machine stays in its
    // present state, so that drivers that got ready for the sleep go back to work.
    const SYSTEM_POWER_STATE present = SystemState();
    for (std::size_t j = 0; j <= i; ++j) {
      SendOwn(order[j], IRP_MN_SET_POWER, SystemPowerState, present, PowerActionNone, true);
    }
    WaitUntilQuiet();
    return status;
  }
  for (pnp::NodeId node : order) {
    SendOwn(node, IRP_MN_SET_POWER, SystemPowerState, state, action, true);
  }
  WaitUntilQuiet();
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.system = state;
  return STATUS_SUCCESS;
}

NTSTATUS Wake() {
  pnp::WaitIdle();
  for (pnp::NodeId node : StartedTopDown()) {
    SendOwn(node, IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking, PowerActionNone, true);
  }
  WaitUntilQuiet();
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  s.system = PowerSystemWorking;
  return STATUS_SUCCESS;
}

SYSTEM_POWER_STATE SystemState() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.system;
}

NTSTATUS RequestDevicePower(pnp::NodeId node, DEVICE_POWER_STATE state) {
  if (state < PowerDeviceD0 || state > PowerDeviceD3) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = SendOwn(node, IRP_MN_SET_POWER, DevicePowerState, state, PowerActionNone, true);
  WaitUntilQuiet();
  return status;
}

NTSTATUS QueryDevicePower(pnp::NodeId node, DEVICE_POWER_STATE state) {
  if (state < PowerDeviceD0 || state > PowerDeviceD3) return STATUS_INVALID_PARAMETER;
  return SendOwn(node, IRP_MN_QUERY_POWER, DevicePowerState, state, PowerActionNone, true);
}

void ArmWaitWake(pnp::NodeId node, SYSTEM_POWER_STATE deepest_wake_state) {
  SendOwn(node, IRP_MN_WAIT_WAKE, SystemPowerState, deepest_wake_state, PowerActionNone, false);
}

void WaitIdle() { WaitUntilQuiet(); }

std::vector<RequestRecord> Requests() {
  State& s = TheState();
  std::lock_guard lock(s.mutex);
  return s.records;
}

std::string DescribeState(POWER_STATE_TYPE type, ULONG state) {
  if (type == SystemPowerState) {
    static const char* const names[] = {"Unspecified", "S0", "S1", "S2", "S3", "S4", "S5"};
    return std::string("SystemPowerState ") + (state < 7 ? names[state] : "?");
  }
  static const char* const names[] = {"Unspecified", "D0", "D1", "D2", "D3"};
  return std::string("DevicePowerState ") + (state < 5 ? names[state] : "?");
}

}  // namespace kernel::power
