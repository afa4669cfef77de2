// The PnP manager as the platform and the simulator see it: the device tree, the installation
// table that says which drivers make up a device's stack, the root enumerator, resource
// assignment, removal, rebalancing, and target-device-change notifications.
//
// Every PnP request is sent by the PnP manager's own thread, at PASSIVE_LEVEL, one at a time for
// the whole tree. The calls below queue work for that thread; those that return a result wait
// for their work to be done (when called on the PnP thread itself, they run in line).
// WaitIdle returns once the queue is empty and no request is in flight.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kapi/kernel.h"

namespace kernel::pnp {

// Problem codes of a node that is not started (the platform's published values).
namespace problem {
constexpr ULONG None = 0;
constexpr ULONG FailedStart = 10;     // CM_PROB_FAILED_START: the stack failed IRP_MN_START_DEVICE
constexpr ULONG NormalConflict = 12;  // CM_PROB_NORMAL_CONFLICT: its resources do not fit
constexpr ULONG FailedAdd = 31;       // CM_PROB_FAILED_ADD: an AddDevice failed
constexpr ULONG HeldForEject = 47;    // CM_PROB_HELD_FOR_EJECT: removed, still reported by its bus
}  // namespace problem

// A node's number: given in creation order from 1, never reused. 0 is "no node".
using NodeId = int;

enum class NodeState {
  Added,            // its stack is built; not started (yet, or because of its problem code)
  Started,
  Stopped,          // stopped for a rebalance (between STOP_DEVICE and the next START_DEVICE)
  Removed,          // removed in order; the PDO may still be reported by its bus (HeldForEject)
  SurpriseRemoved,  // gone from its bus; SURPRISE_REMOVAL and REMOVE_DEVICE sent
  Deleted,          // its PDO was given its last REMOVE_DEVICE; kept only for reports
};
const char* StateName(NodeState state);  // "added", "started", ...

// Inclusive address ranges.
struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool operator==(const AddressRange&) const = default;
};

// What the platform gives the root bus to hand out to its children.
struct RootRanges {
  AddressRange io{0x1000, 0xFFFF};
  AddressRange memory{0x80000000, 0xFEBFFFFF};
};

// A candidate for an installation entry: the new device's PDO and where it sits.
struct DeviceCandidate {
  PDEVICE_OBJECT pdo = nullptr;
  NodeId parent = 0;          // 0 for a root device
  std::string description;    // as the describer named it (SetDescriber)
};

// One entry of the installation table: which drivers a matching device's stack gets, added in
// the order lower filters, function driver, upper filters. A null function driver leaves the
// stack raw (the PDO alone, with whatever filters the entry names).
struct Installation {
  std::string name;  // for reports ("root PCI bus", "PCI-to-PCI bridge", "adapter")
  std::function<bool(const DeviceCandidate&)> matches;
  std::vector<PDRIVER_OBJECT> lower_filters;
  PDRIVER_OBJECT function_driver = nullptr;
  std::vector<PDRIVER_OBJECT> upper_filters;
};
// Entries are tried in the order they were added; the first that matches is used. A device that
// matches none gets no drivers and is still started with its PDO alone.
void AddInstallation(Installation entry);
void ClearInstallations();

// Names a new non-root node for reports ("00:03.0"). Without one, "pdo XXXXXXXX".
void SetDescriber(std::function<std::string(PDEVICE_OBJECT pdo)> describer);

// Makes a root device node for a PDO the platform created (the PCI root bus, the hot-plug
// controller) and brings it up as the road of a new device says, then enumerates it when it is
// a bus. Waits until that is done. `ranges` are what a root bus hands out to its children.
NodeId AddRootDevice(PDEVICE_OBJECT pdo, std::string description, RootRanges ranges = {});

// Queues a new BusRelations enumeration of the node; returns at once.
void InvalidateRelations(NodeId node);

enum class RemovalKind { Orderly, Surprise };
// Removes the node and its descendants, children before parents. Orderly: QUERY_REMOVE_DEVICE to
// the node and its descendants, children first; a refusal sends CANCEL_REMOVE_DEVICE to those
// already queried and the removal is refused with the refusing driver's status; otherwise
// REMOVE_DEVICE, children first. Surprise: SURPRISE_REMOVAL then REMOVE_DEVICE to each node,
// children first. Waits; returns STATUS_SUCCESS or the refusal.
NTSTATUS Remove(NodeId node, RemovalKind kind);

// The orderly removal in its steps, for the node and its descendants, as a debugger drives it.
// QueryRemove: the query of Remove (the registrations asked, then QUERY_REMOVE_DEVICE, children
// first; a refusal cancels what was asked and is returned); the nodes stay as they are.
// CancelRemove: CANCEL_REMOVE_DEVICE, parents first, then the registrations hear that the
// removal is off; returns the node's own answer. CompleteRemove: after an accepted query, the
// registrations hear that the removal is complete and REMOVE_DEVICE follows, children first, as
// in Remove. Each waits; STATUS_NO_SUCH_DEVICE for a node that is not live.
NTSTATUS QueryRemove(NodeId node);
NTSTATUS CancelRemove(NodeId node);
NTSTATUS CompleteRemove(NodeId node);

// Orderly removal of a device and the devices that go with it (the other functions of a card),
// then IRP_MN_EJECT to the first node's PDO, all in one turn of the PnP thread: the enumerations
// that the drivers ask for during the removal run after the eject, so they find the device
// gone when its bus driver took it out. Every subtree is queried before any is removed; a refusal
// cancels those queried and is returned. Waits.
NTSTATUS RemoveAndEject(const std::vector<NodeId>& nodes);

// Rebalance: QUERY_STOP_DEVICE to the node's started subtree (children first); a refusal sends
// CANCEL_STOP_DEVICE to those already queried and returns its status. Otherwise STOP_DEVICE
// (children first), new resources assigned, START_DEVICE (parents first). Waits.
NTSTATUS QueryStopAndRestart(NodeId node);

// One request to a live node's stack, outside the sequences above: IRP_MN_QUERY_STOP_DEVICE,
// CANCEL_STOP, STOP (the node is Stopped after it, whatever the drivers said), START (resources
// assigned afresh; the node is Started, or keeps FailedStart), QUERY_REMOVE, CANCEL_REMOVE, and
// REMOVE after an accepted QUERY_REMOVE (the node is Removed; its PDO stays with its bus).
// Nothing else is sent along with it. Waits; returns the request's status, or
// STATUS_INVALID_DEVICE_STATE for a node that is not live.
NTSTATUS SendRequest(NodeId node, uint8_t minor);

// Returns when the PnP queue is empty and no request is in flight.
void WaitIdle();

// ---- The tree, for reports ------------------------------------------------------------------
enum class Role { Pdo, Fdo, Filter };
const char* RoleName(Role role);  // "pdo", "fdo", "filter"

struct StackLevel {
  PDEVICE_OBJECT device = nullptr;
  std::string driver;  // module name of the device's driver
  Role role = Role::Filter;
};

struct NodeInfo {
  NodeId id = 0;
  NodeId parent = 0;
  std::vector<NodeId> children;  // in the order the bus reported them
  std::string description;
  std::string installation;  // the installation entry's name, or ""
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<StackLevel> stack;  // from the bottom (the PDO) up, as it stands now
  NodeState state = NodeState::Added;
  ULONG problem = problem::None;
  NTSTATUS status = STATUS_SUCCESS;  // the failure behind the problem code, if any
  bool is_bus = false;               // its BusRelations answer succeeded with a list
  // The resources it was started with (CM_RESOURCE_LIST's partial descriptors), and the ranges
  // it hands out to its children (a root's given ranges, a bridge's windows).
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
  std::vector<AddressRange> io_windows, memory_windows, prefetch_windows;
};

// Every node ever made, in creation order (deleted ones included, with their last state, while
// the machine keeps records::DeletedNodes; otherwise a deleted node goes once its parent no
// longer lists it, and Node() no longer knows it).
std::vector<NodeInfo> Nodes();
std::optional<NodeInfo> Node(NodeId node);
// A node's description and its stack as Node() gives them, PDO first, without the rest.
struct NodeStack {
  std::string description;
  std::vector<StackLevel> stack;
};
// Every live node in tree order (as TreeOrder()) with its stack, read in one walk of the tree.
std::vector<NodeStack> TreeStacks();
// A live node in tree order, and when it last changed: a count of the tree's changes (to any
// node's fields or to the stack on a node's PDO), taken when this node or its stack last
// changed. A reader that kept what StacksOfNodes gave for this id and this count can keep it;
// a count is never given twice, not even on the next machine.
struct NodeStamp {
  NodeId id = 0;
  uint64_t changed = 0;
};
// Every live node in tree order, as TreeStacks() lists them, with its stamp: one walk of the
// tree that reads no stack.
std::vector<NodeStamp> TreeStamps();
// These nodes' entries in TreeStacks(), in the order given: each one's description and stack (no
// levels for a node that is not live, nothing for one not known).
std::vector<NodeStack> StacksOfNodes(const std::vector<NodeId>& nodes);
// The node whose stack holds this device (any level), or whose PDO it was; 0 if none.
NodeId FindNode(PDEVICE_OBJECT device);
// Live nodes in tree order (depth first, children in reported order).
std::vector<NodeId> TreeOrder();

// Every PnP request the manager sent: the node, the minor function, the final status (and for
// QUERY_DEVICE_RELATIONS, the relation type).
struct RequestRecord {
  int step = -1;
  NodeId node = 0;
  uint8_t minor = 0;
  ULONG relation_type = 0;
  NTSTATUS status = 0;
  uint64_t sequence = 0;  // NextSequence() when it was sent
};
// Kept while the machine keeps records::PnpRequests (system.h).
std::vector<RequestRecord> Requests();
// How many requests the manager sent since the machine booted, kept or not.
std::size_t RequestCount();
// Whether the caller runs on the PnP manager's thread.
bool IsPnpThread();

// Every IRP_MN_FILTER_RESOURCE_REQUIREMENTS: the list sent and the list the manager ended with
// (IO_RESOURCE_REQUIREMENTS_LIST bytes; empty for none). Kept with records::Requirements.
struct RequirementsRecord {
  int step = -1;
  NodeId node = 0;
  std::vector<uint8_t> before, after;
  NTSTATUS status = 0;
  uint64_t sequence = 0;            // NextSequence() just before the request was sent
  uint64_t completed_sequence = 0;  // and once it had come back
};
std::vector<RequirementsRecord> FilteredRequirements();

// Problems reported by the manager: a node that could not be started, a removal refused, a
// stack device left undeleted after its PDO was removed for good.
struct ProblemReport {
  int step = -1;
  NodeId node = 0;
  ULONG problem = problem::None;
  NTSTATUS status = 0;
  std::string text;
  uint64_t sequence = 0;  // NextSequence() when it was reported
};
std::vector<ProblemReport> Problems();

// ---- Target device change -------------------------------------------------------------------
// A registration for notifications on a device: receives every custom notification reported on
// the PDO of that device's stack, as the record's bytes, from the PnP thread.
using NotificationCallback = std::function<void(std::span<const uint8_t> record)>;
using RegistrationId = int;
RegistrationId RegisterTargetDeviceNotification(PDEVICE_OBJECT device_in_stack,
                                                NotificationCallback callback);
// The same for every event, as a registration on a file object receives them: the removal events
// (their GUID, no record) and custom notifications (GUID_PNP_CUSTOM_NOTIFICATION, with the record
// whose FileObject is `file`). A query-remove answered with a failure refuses the removal.
using DeviceEventCallback =
    std::function<NTSTATUS(const GUID& event, std::span<const uint8_t> record)>;
RegistrationId RegisterTargetDeviceEvents(PDEVICE_OBJECT device_in_stack, PFILE_OBJECT file,
                                          DeviceEventCallback callback);
// False when there was no such registration. Once it returns, the callback is not called again
// (unless it is being called at that moment).
bool UnregisterTargetDeviceNotification(RegistrationId registration);

struct NotificationReport {
  int step = -1;
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<uint8_t> record;             // the record as reported (Size bytes)
  NTSTATUS status = 0;                     // what IoReportTargetDeviceChangeAsynchronous returned
  std::vector<RegistrationId> delivered;   // who received it, once delivered
  uint64_t sequence = 0;                   // NextSequence() when it was reported
};
// Kept with records::Notifications.
std::vector<NotificationReport> Notifications();

}  // namespace kernel::pnp
