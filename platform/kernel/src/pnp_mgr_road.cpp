// The road of a new device node, in the order the drivers rely on: capabilities, boot
// configuration, AddDevice of its drivers, resource requirements and their filtering, resource
// assignment, start, device state, and for a bus its own enumeration. All of it runs on the PnP
// thread.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/system.h"
#include "io_internal.h"
#include "pnp_mgr.h"

namespace kernel::pnp::detail {
namespace {

// Blocks a driver hands us cannot be measured; lists beyond this are taken as corrupt.
constexpr std::size_t kLargestList = 0x10000;
constexpr ULONG kLargestRelations = 4096;

std::optional<Installation> FindInstallation(const DeviceCandidate& candidate) {
  Tree& tree = TheTree();
  std::vector<Installation> entries;
  {
    std::lock_guard lock(tree.mutex);
    entries = tree.installations;
  }
  // The predicates run outside the lock: they may look at the tree themselves.
  for (auto& entry : entries) {
    if (entry.matches && entry.matches(candidate)) return std::move(entry);
  }
  return std::nullopt;
}

void Fail(NodeId node, ULONG problem_code, NTSTATUS status, const std::string& text) {
  Change(node, [&](DeviceNode& n) {
    n.problem = problem_code;
    n.status = status;
  });
  Report(node, problem_code, status, text);
}

NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDRIVER_ADD_DEVICE add = driver->DriverExtension ? driver->DriverExtension->AddDevice : nullptr;
  if (add == nullptr) return STATUS_SUCCESS;  // a driver without AddDevice adds nothing
  RoutineScope scope(reinterpret_cast<const void*>(add));
  return add(driver, pdo);
}

// AddDevice of the lower filters, the function driver and the upper filters, in that order.
bool AddDrivers(NodeId node) {
  const DeviceNode n = Copy(node);
  const std::optional<Installation> entry = FindInstallation({n.pdo, n.parent, n.description});
  if (!entry) return true;
  Change(node, [&](DeviceNode& m) {
    m.installation = entry->name;
    m.function_driver = entry->function_driver;
  });
  std::vector<PDRIVER_OBJECT> drivers = entry->lower_filters;
  if (entry->function_driver != nullptr) drivers.push_back(entry->function_driver);
  drivers.insert(drivers.end(), entry->upper_filters.begin(), entry->upper_filters.end());
  for (PDRIVER_OBJECT driver : drivers) {
    const NTSTATUS status = CallAddDevice(driver, n.pdo);
    if (!NT_SUCCESS(status)) {
      Fail(node, problem::FailedAdd, status, "AddDevice failed");
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> Bytes(const IO_RESOURCE_REQUIREMENTS_LIST* list) {
  if (list == nullptr) return {};
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  return {bytes, bytes + list->ListSize};
}

// The requirements of the node's stack, after every driver had its say; nullptr for none.
// The caller frees the list. `sound` is false when a driver handed back a malformed list.
PIO_RESOURCE_REQUIREMENTS_LIST QueryRequirements(NodeId node, bool* sound, NTSTATUS* failed) {
  *sound = true;
  *failed = STATUS_SUCCESS;
  PnpResult queried = SendPnp(node, IRP_MN_QUERY_RESOURCE_REQUIREMENTS, nullptr);
  // Not handled by any driver: the device needs nothing. Failed: nothing can be assigned.
  if (!NT_SUCCESS(queried.status) && queried.status != STATUS_NOT_SUPPORTED) {
    *failed = queried.status;
    return nullptr;
  }
  auto* list = NT_SUCCESS(queried.status)
                   ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(queried.information)
                   : nullptr;
  if (list != nullptr && !RequirementsListIsSound(list, std::min<std::size_t>(list->ListSize, kLargestList))) {
    *sound = false;
    return nullptr;  // not ours to trust, nor to free
  }
  RequirementsRecord record{CurrentStep(), node, Bytes(list), {}, 0, NextSequence()};
  PnpResult filtered = SendPnp(
      node, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
      [&](PIO_STACK_LOCATION location) {
        location->Parameters.FilterResourceRequirements.IoResourceRequirementList = list;
      },
      reinterpret_cast<ULONG_PTR>(list));
  // A driver that replaced the list freed the one it replaced; what we end with is ours.
  PIO_RESOURCE_REQUIREMENTS_LIST final_list =
      NT_SUCCESS(filtered.status)
          ? reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(filtered.information)
          : list;
  record.status = filtered.status;
  record.completed_sequence = NextSequence();
  if (final_list != nullptr &&
      !RequirementsListIsSound(final_list, std::min<std::size_t>(final_list->ListSize, kLargestList))) {
    *sound = false;
    final_list = nullptr;
  }
  record.after = Bytes(final_list);
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    if (KeepsRecords(records::Requirements)) tree.requirements.push_back(std::move(record));
  }
  return final_list;
}

void QueryBootConfiguration(NodeId node) {
  PnpResult result = SendPnp(node, IRP_MN_QUERY_RESOURCES, nullptr);
  if (!NT_SUCCESS(result.status) || result.information == 0) return;
  auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(result.information);
  if (!ResourceListIsSound(list, kLargestList)) {
    Report(node, problem::None, STATUS_INVALID_PARAMETER, "malformed boot configuration ignored");
    return;
  }
  auto boot = PartialDescriptors(list);
  ExFreePool(list);
  Change(node, [&](DeviceNode& n) { n.boot = std::move(boot); });
}

void QueryCapabilities(NodeId node) {
  DEVICE_CAPABILITIES capabilities;
  std::memset(&capabilities, 0, sizeof capabilities);
  capabilities.Size = sizeof capabilities;
  capabilities.Version = 1;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  SendPnp(node, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION location) {
    location->Parameters.DeviceCapabilities.Capabilities = &capabilities;
  });
}

// The assignment for a node from its parent's ranges, around what its siblings hold. Pure
// computation: it runs under the tree's lock, reading the parent's windows and its children's
// claims in place.
std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignFromParent(
    NodeId node, const IO_RESOURCE_REQUIREMENTS_LIST* requirements) {
  static const HeldClaims none;
  static const ParentRanges no_ranges;
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  const auto found = tree.nodes.find(node);
  if (found == tree.nodes.end()) return AssignResources(requirements, no_ranges, none, node, {});
  const DeviceNode& n = found->second;
  const DeviceNode* parent = nullptr;
  if (!n.is_root) {
    if (auto above = tree.nodes.find(n.parent); above != tree.nodes.end()) parent = &above->second;
  }
  const ParentRanges& ranges = n.is_root ? n.windows : parent ? parent->windows : no_ranges;
  const auto held = n.parent == 0 ? tree.held_by_children.end() : tree.held_by_children.find(n.parent);
  const HeldClaims& siblings = held == tree.held_by_children.end() ? none : held->second;
  return AssignResources(requirements, ranges, siblings, n.id, n.boot);
}

void DereferenceReported(PDEVICE_OBJECT pdo) { ObDereferenceObject(pdo); }

}  // namespace

std::vector<PDEVICE_OBJECT> StackOf(PDEVICE_OBJECT pdo) {
  std::vector<PDEVICE_OBJECT> stack;
  if (!IsLiveDevice(pdo)) return stack;
  stack.reserve(4);  // most stacks: a PDO, a filter or two, a function driver
  for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice) stack.push_back(d);
  return stack;
}

// A stack that failed its start is removed, so that its drivers detach and delete what they
// made for it; the node keeps its problem code, and its PDO stays until its bus stops reporting it.
void RemoveAfterFailedStart(NodeId node) {
  SendPnp(node, IRP_MN_REMOVE_DEVICE, nullptr);
  Change(node, [](DeviceNode& n) {
    n.state = NodeState::Removed;
    n.assigned.clear();
    n.windows = {};
  });
}

bool AssignAndStart(NodeId node) {
  bool sound = true;
  NTSTATUS failed = STATUS_SUCCESS;
  PIO_RESOURCE_REQUIREMENTS_LIST requirements = QueryRequirements(node, &sound, &failed);
  if (!NT_SUCCESS(failed)) {
    Fail(node, problem::NormalConflict, failed, "IRP_MN_QUERY_RESOURCE_REQUIREMENTS failed");
    return false;
  }
  if (!sound) {
    Fail(node, problem::NormalConflict, STATUS_INVALID_PARAMETER, "malformed resource requirements");
    return false;
  }
  auto assigned = AssignFromParent(node, requirements);
  const INTERFACE_TYPE interface_type = requirements ? requirements->InterfaceType : Internal;
  const ULONG bus_number = requirements ? requirements->BusNumber : 0;
  if (requirements != nullptr) ExFreePool(requirements);
  if (!assigned) {
    Fail(node, problem::NormalConflict, STATUS_INSUFFICIENT_RESOURCES,
         "resources do not fit in the parent's ranges");
    return false;
  }
  bool failed_raw = false, failed_translated = false;
  PCM_RESOURCE_LIST raw = BuildResourceList(interface_type, bus_number, *assigned, &failed_raw);
  PCM_RESOURCE_LIST translated =
      BuildResourceList(interface_type, bus_number, *assigned, &failed_translated);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (!failed_raw && !failed_translated) {
    status = SendPnp(node, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION location) {
               location->Parameters.StartDevice.AllocatedResources = raw;
               location->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
             }).status;
  }
  if (raw != nullptr) ExFreePool(raw);
  if (translated != nullptr) ExFreePool(translated);
  if (!NT_SUCCESS(status)) {
    Fail(node, problem::FailedStart, status, "IRP_MN_START_DEVICE failed");
    RemoveAfterFailedStart(node);
    return false;
  }
  Change(node, [&](DeviceNode& m) {
    m.state = NodeState::Started;
    m.problem = problem::None;
    m.status = STATUS_SUCCESS;
    m.assigned = *assigned;
    m.interface_type = interface_type;
    m.bus_number = bus_number;
    if (!m.is_root) m.windows = WindowsOf(m.assigned);
  });
  // What a started device can do may differ from what it said before its start.
  QueryCapabilities(node);
  return true;
}

void BringUp(NodeId node) {
  QueryCapabilities(node);
  QueryBootConfiguration(node);
  if (!AddDrivers(node)) return;
  if (!AssignAndStart(node)) return;
  SendPnp(node, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr);
  Enumerate(node);
}

NodeId CreateNode(NodeId parent, PDEVICE_OBJECT pdo, std::string description, bool holds_reference) {
  io::MarkNodePdo(pdo);
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  const NodeId id = ++tree.last_id;
  DeviceNode& n = tree.nodes[id];
  n.id = id;
  n.parent = parent;
  n.pdo = pdo;
  n.description = std::move(description);
  n.holds_reference = holds_reference;
  n.is_root = parent == 0;
  n.changed = ++tree.changes;
  tree.node_of_pdo[pdo] = id;
  if (parent == 0) tree.roots.push_back(id);
  if (parent != 0) {
    if (auto above = tree.nodes.find(parent); above != tree.nodes.end()) {
      above->second.children.push_back(id);
      above->second.changed = ++tree.changes;
    }
  }
  return id;
}

void Enumerate(NodeId node) {
  if (ReadNode(node, [](const DeviceNode& n) { return n.state; }) != NodeState::Started) return;
  PnpResult result = SendPnp(node, IRP_MN_QUERY_DEVICE_RELATIONS, [](PIO_STACK_LOCATION location) {
    location->Parameters.QueryDeviceRelations.Type = BusRelations;
  });
  if (!NT_SUCCESS(result.status)) return;
  std::vector<PDEVICE_OBJECT> reported;
  if (result.information != 0) {
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(result.information);
    if (relations->Count > kLargestRelations) {
      Report(node, problem::None, STATUS_INVALID_PARAMETER, "malformed BusRelations ignored");
      return;
    }
    reported.assign(relations->Objects, relations->Objects + relations->Count);
    ExFreePool(relations);
  }
  Change(node, [&](DeviceNode& n) { n.is_bus = n.is_bus || result.information != 0; });

  // Children no longer reported go first, so that what they held is free for newcomers.
  // The reported PDOs sorted, so that each child is looked for in log time, not a scan. The
  // children are read together, under one lock; once one is taken out the tree has changed
  // under those reads, and each of the rest is read again.
  std::vector<PDEVICE_OBJECT> still_reported = reported;
  std::sort(still_reported.begin(), still_reported.end());
  struct Seen {
    PDEVICE_OBJECT pdo;
    bool live;
    NodeState state;
  };
  const auto seen_of = [](const DeviceNode& n) { return Seen{n.pdo, n.Live(), n.state}; };
  std::vector<NodeId> children;
  std::vector<Seen> seen;
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    children = NodeLocked(tree, node).children;
    seen.reserve(children.size());
    for (NodeId child : children) seen.push_back(seen_of(NodeLocked(tree, child)));
  }
  bool as_read = true;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const NodeId child = children[i];
    const Seen c = as_read ? seen[i] : ReadNode(child, seen_of);
    if (std::binary_search(still_reported.begin(), still_reported.end(), c.pdo)) continue;
    as_read = false;
    if (c.live) {
      SurpriseRemoveSubtree(child);
    } else if (c.state == NodeState::Removed) {
      DeleteHeldNode(child);
    }
    Change(node, [&](DeviceNode& n) {
      n.children.erase(std::remove(n.children.begin(), n.children.end(), child), n.children.end());
    });
  }

  // What the tree knows of a reported PDO: its node, and that node's state and parent.
  struct Known {
    NodeId id;
    NodeState state;
    NodeId parent;
  };
  for (PDEVICE_OBJECT pdo : reported) {
    const Known k = [pdo] {
      Tree& tree = TheTree();
      std::lock_guard lock(tree.mutex);
      const auto found = tree.node_of_pdo.find(pdo);
      const NodeId id = found == tree.node_of_pdo.end() ? 0 : found->second;
      const DeviceNode& n = NodeLocked(tree, id);
      return Known{id, n.state, n.parent};
    }();
    if (k.id != 0 && k.state != NodeState::Deleted) {
      if (k.parent != node) {
        RaiseBugCheck(bugcode::PNP_DETECTED_FATAL_ERROR, 1, reinterpret_cast<uintptr_t>(pdo), 0, 0,
                      "a PDO was reported by two buses");
      }
      DereferenceReported(pdo);  // the node already holds the bus's first reference
      continue;
    }
    std::function<std::string(PDEVICE_OBJECT)> describer;
    {
      Tree& tree = TheTree();
      std::lock_guard lock(tree.mutex);
      describer = tree.describer;
    }
    char fallback[24];
    std::snprintf(fallback, sizeof fallback, "pdo %08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pdo)));
    const NodeId child = CreateNode(node, pdo, describer ? describer(pdo) : fallback, true);
    BringUp(child);
  }
}

std::vector<NodeId> SubtreeChildrenFirst(NodeId node) {
  std::vector<NodeId> order;
  const auto children = ReadNode(node, [](const DeviceNode& n) { return n.children; });
  for (NodeId child : children) {
    if (!ReadNode(child, [](const DeviceNode& n) { return n.Live(); })) continue;
    const auto below = SubtreeChildrenFirst(child);
    order.insert(order.end(), below.begin(), below.end());
  }
  order.push_back(node);
  return order;
}

}  // namespace kernel::pnp::detail
