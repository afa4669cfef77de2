// The PnP manager's own state: the device nodes, the work queue of its thread, and the pieces
// its files share. Not part of the platform's API.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"
#include "pnp_mgr_alloc.h"

namespace kernel::pnp::detail {

struct DeviceNode {
  NodeId id = 0;
  NodeId parent = 0;
  std::vector<NodeId> children;
  std::string description;
  std::string installation;
  PDRIVER_OBJECT function_driver = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  bool holds_reference = false;  // the bus's reference on the PDO, given back at deletion
  NodeState state = NodeState::Added;
  ULONG problem = problem::None;
  NTSTATUS status = STATUS_SUCCESS;
  bool is_bus = false;
  bool is_root = false;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> boot;      // QUERY_RESOURCES answer
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> assigned;  // what START_DEVICE was given
  INTERFACE_TYPE interface_type = InterfaceTypeUndefined;
  ULONG bus_number = 0;
  ParentRanges windows;  // what it hands out to its children once started (root: given)
  std::vector<Claim> held;  // what its parent's Tree::held_by_children lists for it
  // Tree::changes when the node, or the stack on its PDO, last changed (NodeStamp).
  uint64_t changed = 0;

  bool Live() const {
    return state == NodeState::Added || state == NodeState::Started || state == NodeState::Stopped;
  }
};

// The tree. Changed by the PnP thread only, under `mutex`; read by anyone under `mutex`.
struct Tree {
  std::mutex mutex;
  // By id, in creation order. A deleted node is kept while the machine keeps
  // records::DeletedNodes; otherwise it is released once its parent no longer lists it.
  std::map<NodeId, DeviceNode> nodes;
  NodeId last_id = 0;
  std::vector<NodeId> roots;  // in creation order
  // The newest node of each PDO: a deleted PDO's address may be handed out again to a new one.
  std::unordered_map<PDEVICE_OBJECT, NodeId> node_of_pdo;
  // By parent: the claims of its live children, kept in step with every change to a node.
  std::unordered_map<NodeId, HeldClaims> held_by_children;
  std::vector<RequestRecord> requests;  // kept only when the machine keeps them
  std::size_t requests_sent = 0;        // every request, kept or not
  std::vector<ProblemReport> problems;
  std::vector<RequirementsRecord> requirements;
  std::vector<Installation> installations;
  std::function<std::string(PDEVICE_OBJECT)> describer;
  // Every change to a node or to the stack on a node's PDO, counted; never reset, so that a
  // stamp taken on one machine is never met again on the next.
  uint64_t changes = 0;
};
Tree& TheTree();

// Runs `change` on the node under the tree's lock.
void Change(NodeId id, const std::function<void(DeviceNode&)>& change);
// A copy of the node, taken under the lock; a node released after its deletion reads as deleted
// (with id 0), one never made as a default node.
DeviceNode Copy(NodeId id);
// The node of an id, for a caller holding the tree's lock; a released node reads as Deleted, an
// unknown id as a blank node.
inline const DeviceNode& NodeLocked(const Tree& tree, NodeId id) {
  static const DeviceNode none;
  static const DeviceNode released = [] {
    DeviceNode n;
    n.state = NodeState::Deleted;
    return n;
  }();
  if (auto found = tree.nodes.find(id); found != tree.nodes.end()) return found->second;
  return id >= 1 && id <= tree.last_id ? released : none;
}

// What `read` takes from the node, read in place under the lock (as Copy would give it for an
// unknown or released id): for the few fields a caller needs, without copying the node's lists.
template <typename Read>
auto ReadNode(NodeId id, Read read) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  return read(NodeLocked(tree, id));
}
// Releases the deleted nodes no parent lists any more, unless the machine keeps them: run by the
// PnP thread between two items of work, when no one holds such a node's number.
void ReleaseDeletedNodes();
NodeId NodeOfPdo(PDEVICE_OBJECT pdo);  // the newest node whose PDO it is, live or not; 0 if none
void Report(NodeId node, ULONG problem, NTSTATUS status, std::string text);

// ---- The PnP thread (pnp_mgr_worker.cpp) ----------------------------------------------------
// Queues work for the PnP thread. The work may raise a bug check: the thread records it (the
// machine then stops taking work) and whoever waits for that work, or calls WaitIdle next, sees
// the exception rethrown.
void Post(std::function<void()> work);
// Queues work and waits for it; on the PnP thread itself, runs it in line.
void Run(const std::function<void()>& work);
bool OnPnpThread();
void StartWorker();
void StopWorker();

// ---- Requests (pnp_mgr_requests.cpp) --------------------------------------------------------
struct PnpResult {
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  ULONG_PTR information = 0;
  bool sent = true;  // false: no IRP could be allocated for it, no driver saw it
};
// Sends one PnP request to the top of the node's stack from a fresh IRP whose status is preset
// to STATUS_NOT_SUPPORTED (and its Information to `information`), waits for it, and records it.
// The IRP of a REMOVE_DEVICE, which a removal cannot do without, is asked for again when pool
// is short.
PnpResult SendPnp(NodeId node, uint8_t minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                  ULONG_PTR information = 0);

// ---- The road of a device (pnp_mgr_tree.cpp) ------------------------------------------------
NodeId CreateNode(NodeId parent, PDEVICE_OBJECT pdo, std::string description, bool holds_reference);
// Capabilities, boot configuration, AddDevice, requirements, assignment, start, and for a bus
// its enumeration.
void BringUp(NodeId node);
// Resources for the node from its parent, then START_DEVICE; false when it was not started.
bool AssignAndStart(NodeId node);
void Enumerate(NodeId node);
// Started-or-added descendants of a node, children before parents (the node itself last).
std::vector<NodeId> SubtreeChildrenFirst(NodeId node);
std::vector<PDEVICE_OBJECT> StackOf(PDEVICE_OBJECT pdo);

// ---- Removal (pnp_mgr_removal.cpp) ----------------------------------------------------------
void SurpriseRemoveSubtree(NodeId node);
// The last REMOVE_DEVICE to a removed node's PDO that its bus no longer reports.
void DeleteHeldNode(NodeId node);

// ---- Target device change (pnp_mgr_notify.cpp) ----------------------------------------------
void ResetNotifications();
// Tells the registrations on the PDO's stack of a removal event, on the calling (PnP) thread;
// for a query-remove, returns the first refusal.
NTSTATUS NotifyRemovalEvent(PDEVICE_OBJECT pdo, const GUID& event);
// A file object opened on a device of some stack was closed (user_files.cpp).
void FileClosedOnStack(PDEVICE_OBJECT device);

// The stack on this PDO gained or lost a device, or the PDO itself went (io_devices.cpp): its
// node, if it has one yet, is stamped as changed. Call without the I/O manager's lock.
void StackChanged(PDEVICE_OBJECT pdo);

}  // namespace kernel::pnp::detail
