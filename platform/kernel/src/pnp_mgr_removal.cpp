// Removal and rebalancing: orderly removal (query, then remove, children first; a refusal
// cancels), surprise removal, the last removal of a PDO its bus no longer reports (after which
// every device of its stack must be gone), and stop/start rebalancing.
#include <algorithm>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/system.h"
#include "pnp_mgr.h"

namespace kernel::pnp::detail {
namespace {

// Our own parameter of PNP_DETECTED_FATAL_ERROR: a device object of a stack whose PDO was
// removed for good was not deleted.
constexpr uint32_t kStackDeviceNotDeleted = 0x100;

std::vector<PDEVICE_OBJECT> StacksOf(const std::vector<NodeId>& nodes) {
  std::vector<PDEVICE_OBJECT> devices;
  for (NodeId id : nodes) {
    const auto stack = StackOf(Copy(id).pdo);
    devices.insert(devices.end(), stack.begin(), stack.end());
  }
  return devices;
}

// The verifier's check after PDOs were removed for good: none of their stacks' devices is left.
void CheckDeleted(const std::vector<PDEVICE_OBJECT>& devices, NodeId node) {
  const auto live = LiveDevices();
  for (PDEVICE_OBJECT device : devices) {
    if (std::find(live.begin(), live.end(), device) == live.end()) continue;
    Report(node, problem::None, STATUS_UNSUCCESSFUL,
           "a device object was not deleted after its PDO was removed");
    if (CurrentSettings().verifier) {
      RaiseBugCheck(bugcode::PNP_DETECTED_FATAL_ERROR, kStackDeviceNotDeleted,
                    reinterpret_cast<uintptr_t>(device), reinterpret_cast<uintptr_t>(Copy(node).pdo),
                    0, "a device object was not deleted after its PDO was removed");
    }
  }
}

// What a node gives back when it leaves: its resources, and at deletion the bus's reference.
void Leave(NodeId id, NodeState state) {
  bool dereference = false;
  PDEVICE_OBJECT pdo = nullptr;
  Change(id, [&](DeviceNode& n) {
    n.state = state;
    n.assigned.clear();
    n.windows = {};
    if (state == NodeState::Deleted && n.holds_reference) {
      dereference = true;
      n.holds_reference = false;
      pdo = n.pdo;
    }
  });
  if (dereference) ObDereferenceObject(pdo);
}

// After REMOVE_DEVICE: a PDO still live is still reported by its bus (held for eject); one that
// is gone ends its node.
void Settle(NodeId id) {
  const auto live = LiveDevices();
  const PDEVICE_OBJECT pdo = Copy(id).pdo;
  if (std::find(live.begin(), live.end(), pdo) != live.end()) {
    Leave(id, NodeState::Removed);
    Change(id, [](DeviceNode& n) { n.problem = problem::HeldForEject; });
  } else {
    Leave(id, NodeState::Deleted);
  }
}

// Orderly removal of several nodes together (a card's functions): every subtree is queried
// before any is removed, children first, and a refusal anywhere cancels all that were queried.
NTSTATUS OrderlyRemove(const std::vector<NodeId>& nodes) {
  std::vector<NodeId> order;
  for (NodeId node : nodes) {
    for (NodeId id : SubtreeChildrenFirst(node)) {
      if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
  }
  std::vector<NodeId> queried;
  for (NodeId id : order) {
    queried.push_back(id);
    const NTSTATUS status = SendPnp(id, IRP_MN_QUERY_REMOVE_DEVICE, nullptr).status;
    if (NT_SUCCESS(status)) continue;
    // Those queried are told in the reverse order, the refuser first.
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
      SendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
    }
    Report(id, problem::None, status, "removal refused");
    return status;
  }
  for (NodeId id : order) {
    SendPnp(id, IRP_MN_REMOVE_DEVICE, nullptr);
    Settle(id);
  }
  return STATUS_SUCCESS;
}

}  // namespace

void SurpriseRemoveSubtree(NodeId node) {
  const auto order = SubtreeChildrenFirst(node);
  const auto devices = StacksOf(order);
  for (NodeId id : order) {
    SendPnp(id, IRP_MN_SURPRISE_REMOVAL, nullptr);
    Change(id, [](DeviceNode& n) { n.state = NodeState::SurpriseRemoved; });
  }
  for (NodeId id : order) {
    SendPnp(id, IRP_MN_REMOVE_DEVICE, nullptr);
    Leave(id, NodeState::Deleted);
  }
  CheckDeleted(devices, node);
}

void DeleteHeldNode(NodeId node) {
  for (NodeId child : Copy(node).children) {
    if (Copy(child).state == NodeState::Removed) DeleteHeldNode(child);
  }
  const auto devices = StackOf(Copy(node).pdo);
  if (!devices.empty()) SendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr);
  Leave(node, NodeState::Deleted);
  CheckDeleted(devices, node);
}

}  // namespace kernel::pnp::detail

namespace kernel::pnp {

using namespace detail;

NTSTATUS Remove(NodeId node, RemovalKind kind) {
  auto remove_now = [node, kind] {
    if (!Copy(node).Live()) return STATUS_NO_SUCH_DEVICE;
    if (kind == RemovalKind::Orderly) return OrderlyRemove({node});
    SurpriseRemoveSubtree(node);
    return STATUS_SUCCESS;
  };
  // Asked from inside a PnP request: the removal waits its turn.
  if (OnPnpThread()) {
    Post([remove_now] { remove_now(); });
    return STATUS_PENDING;
  }
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([&] { result = remove_now(); });
  return result;
}

NTSTATUS RemoveAndEject(const std::vector<NodeId>& nodes) {
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([&] {
    std::vector<NodeId> live;
    for (NodeId node : nodes) {
      if (Copy(node).Live()) live.push_back(node);
    }
    if (live.empty()) return;
    result = OrderlyRemove(live);
    if (!NT_SUCCESS(result)) return;
    // Within the same turn of the PnP thread, so that the enumerations the removal asked for
    // find the device gone.
    const PDEVICE_OBJECT pdo = Copy(live.front()).pdo;
    const auto devices = LiveDevices();
    if (std::find(devices.begin(), devices.end(), pdo) != devices.end()) {
      SendPnp(live.front(), IRP_MN_EJECT, nullptr);
    }
  });
  return result;
}

NTSTATUS QueryStopAndRestart(NodeId node) {
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([node, &result] {
    if (Copy(node).state != NodeState::Started) return;
    std::vector<NodeId> order;
    for (NodeId id : SubtreeChildrenFirst(node)) {
      if (Copy(id).state == NodeState::Started) order.push_back(id);
    }
    std::vector<NodeId> queried;
    for (NodeId id : order) {
      queried.push_back(id);
      const NTSTATUS status = SendPnp(id, IRP_MN_QUERY_STOP_DEVICE, nullptr).status;
      if (NT_SUCCESS(status)) continue;
      for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        SendPnp(*it, IRP_MN_CANCEL_STOP_DEVICE, nullptr);
      }
      Report(id, problem::None, status, "stop refused");
      result = status;
      return;
    }
    for (NodeId id : order) {
      SendPnp(id, IRP_MN_STOP_DEVICE, nullptr);
      Change(id, [](DeviceNode& n) {
        n.state = NodeState::Stopped;
        n.assigned.clear();
        n.boot.clear();  // what it had is no longer a configuration to keep
        if (!n.is_root) n.windows = {};
      });
    }
    // New resources, parents first, so that children fit in their bridges' new windows.
    result = STATUS_SUCCESS;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const NodeId parent = Copy(*it).parent;
      if (parent != 0 && Copy(parent).state != NodeState::Started) {
        Change(*it, [](DeviceNode& n) { n.problem = problem::FailedStart; });
        continue;
      }
      if (!AssignAndStart(*it)) result = Copy(*it).status;
    }
  });
  return result;
}

}  // namespace kernel::pnp
