// Removal and rebalancing: orderly removal (query, then remove, children first; a refusal
// cancels), surprise removal, the last removal of a PDO its bus no longer reports (after which
// every device of its stack must be gone), and stop/start rebalancing.
#include <algorithm>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/system.h"
#include "kernel/user_io.h"
#include "pnp_mgr.h"
#include "user_internal.h"

namespace kernel::pnp::detail {
namespace {

// Our own parameter of PNP_DETECTED_FATAL_ERROR: a device object of a stack whose PDO was
// removed for good was not deleted.
constexpr uint32_t kStackDeviceNotDeleted = 0x100;

constexpr const char* kRemoveNotSent =
    "no IRP for IRP_MN_REMOVE_DEVICE could be allocated; the node is kept until one can";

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
  for (PDEVICE_OBJECT device : devices) {
    if (!IsLiveDevice(device)) continue;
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
  const PDEVICE_OBJECT pdo = Copy(id).pdo;
  if (IsLiveDevice(pdo)) {
    Leave(id, NodeState::Removed);
    Change(id, [](DeviceNode& n) { n.problem = problem::HeldForEject; });
  } else {
    Leave(id, NodeState::Deleted);
  }
}

void NotifyAll(const std::vector<NodeId>& nodes, const GUID& event) {
  for (NodeId id : nodes) NotifyRemovalEvent(Copy(id).pdo, event);
}

// The nodes of the subtrees, children before parents, each once.
std::vector<NodeId> RemovalOrder(const std::vector<NodeId>& nodes) {
  std::vector<NodeId> order;
  for (NodeId node : nodes) {
    for (NodeId id : SubtreeChildrenFirst(node)) {
      if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
  }
  return order;
}

// The query of an orderly removal: the registrations on the stacks are asked first, then every
// node is queried, children first; a refusal anywhere cancels all that were asked and is
// returned.
NTSTATUS QueryRemoval(const std::vector<NodeId>& order) {
  std::vector<NodeId> asked;
  for (NodeId id : order) {
    asked.push_back(id);
    const NTSTATUS veto = NotifyRemovalEvent(Copy(id).pdo, user::kGuidTargetDeviceQueryRemove);
    if (NT_SUCCESS(veto)) continue;
    NotifyAll(asked, user::kGuidTargetDeviceRemoveCancelled);
    Report(id, problem::None, veto, "removal refused by a registration for its notifications");
    return veto;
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
    NotifyAll(order, user::kGuidTargetDeviceRemoveCancelled);
    Report(id, problem::None, status, "removal refused");
    return status;
  }
  return STATUS_SUCCESS;
}

// The removal after an accepted query: each stack's registrations hear that the removal is
// complete just before its REMOVE_DEVICE.
NTSTATUS CompleteRemoval(const std::vector<NodeId>& order) {
  for (NodeId id : order) {
    NotifyRemovalEvent(Copy(id).pdo, user::kGuidTargetDeviceRemoveComplete);
    if (!SendPnp(id, IRP_MN_REMOVE_DEVICE, nullptr).sent) {
      // Nothing is removed from here on: the node stays as it is and nothing is ejected.
      Report(id, problem::None, STATUS_INSUFFICIENT_RESOURCES, kRemoveNotSent);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    Settle(id);
  }
  return STATUS_SUCCESS;
}

// Orderly removal of several nodes together (a card's functions): every subtree is queried
// before any is removed.
NTSTATUS OrderlyRemove(const std::vector<NodeId>& nodes) {
  const std::vector<NodeId> order = RemovalOrder(nodes);
  const NTSTATUS status = QueryRemoval(order);
  if (!NT_SUCCESS(status)) return status;
  return CompleteRemoval(order);
}

// Surprise removals whose REMOVE_DEVICE waits for the files still open on their stacks: the
// nodes in removal order (children first) and how far the removal got.
struct PendingRemoval {
  NodeId top = 0;
  std::vector<NodeId> order;
  std::vector<PDEVICE_OBJECT> devices;
  std::size_t next = 0;
  bool short_of_irps = false;  // reported once that a REMOVE_DEVICE could not be allocated
};
std::mutex pending_mutex;
std::vector<PendingRemoval> pending_removals;

// Sends REMOVE_DEVICE down the order as long as no file is open on the next node's stack.
// Returns true when the removal is done. PnP thread only.
bool Continue(PendingRemoval& removal) {
  while (removal.next < removal.order.size()) {
    const NodeId id = removal.order[removal.next];
    if (user::detail::FilesOpenOnStack(Copy(id).pdo)) return false;
    if (!SendPnp(id, IRP_MN_REMOVE_DEVICE, nullptr).sent) {
      // The drivers never saw it: the node stays surprise-removed and waits, as for an open
      // file, until the request can be sent.
      if (!removal.short_of_irps) Report(id, problem::None, STATUS_INSUFFICIENT_RESOURCES, kRemoveNotSent);
      removal.short_of_irps = true;
      return false;
    }
    Leave(id, NodeState::Deleted);
    ++removal.next;
  }
  CheckDeleted(removal.devices, removal.top);
  return true;
}

void ContinuePendingRemovals() {
  std::vector<PendingRemoval> waiting;
  {
    std::lock_guard lock(pending_mutex);
    waiting.swap(pending_removals);
  }
  std::vector<PendingRemoval> still;
  for (PendingRemoval& removal : waiting) {
    if (!Continue(removal)) still.push_back(std::move(removal));
  }
  std::lock_guard lock(pending_mutex);
  for (PendingRemoval& removal : still) pending_removals.push_back(std::move(removal));
}

[[maybe_unused]] const bool pending_reset = [] {
  auto reset = [] {
    std::lock_guard lock(pending_mutex);
    pending_removals.clear();
  };
  OnBoot(reset);
  OnShutdown(reset);
  return true;
}();

}  // namespace

// The registrations hear at once that the device is gone; REMOVE_DEVICE follows when the last
// file open on the stack is closed (at once when none is).
void SurpriseRemoveSubtree(NodeId node) {
  PendingRemoval removal;
  removal.top = node;
  removal.order = SubtreeChildrenFirst(node);
  removal.devices = StacksOf(removal.order);
  for (NodeId id : removal.order) {
    SendPnp(id, IRP_MN_SURPRISE_REMOVAL, nullptr);
    Change(id, [](DeviceNode& n) { n.state = NodeState::SurpriseRemoved; });
  }
  NotifyAll(removal.order, user::kGuidTargetDeviceRemoveComplete);
  if (Continue(removal)) return;
  std::lock_guard lock(pending_mutex);
  pending_removals.push_back(std::move(removal));
}

void FileClosedOnStack(PDEVICE_OBJECT) {
  {
    std::lock_guard lock(pending_mutex);
    if (pending_removals.empty()) return;
  }
  Post(&ContinuePendingRemovals);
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

NTSTATUS QueryRemove(NodeId node) {
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([&] {
    if (Copy(node).Live()) result = QueryRemoval(RemovalOrder({node}));
  });
  return result;
}

NTSTATUS CancelRemove(NodeId node) {
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([&] {
    if (!Copy(node).Live()) return;
    // Parents first, the reverse of the query's order; the registrations hear of it after the
    // drivers.
    const std::vector<NodeId> order = RemovalOrder({node});
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const NTSTATUS status = SendPnp(*it, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr).status;
      if (*it == node) result = status;
    }
    NotifyAll(order, user::kGuidTargetDeviceRemoveCancelled);
  });
  return result;
}

NTSTATUS CompleteRemove(NodeId node) {
  NTSTATUS result = STATUS_NO_SUCH_DEVICE;
  Run([&] {
    if (Copy(node).Live()) result = CompleteRemoval(RemovalOrder({node}));
  });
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
    if (IsLiveDevice(pdo)) {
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
