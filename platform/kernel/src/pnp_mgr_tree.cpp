// The device tree's store and the platform-side calls that read it or add roots to it.
#include <algorithm>
#include <cstdio>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pnp_hooks.h"
#include "kernel/system.h"
#include "pnp_mgr.h"
#include "pnp_mgr_calls.h"

namespace kernel::pnp::detail {
namespace {
// PNP_DETECTED_FATAL_ERROR's first parameter for a PnP call given something that is not a PDO.
constexpr uint32_t kInvalidPdo = 0x2;
}  // namespace

Tree& TheTree() {
  static Tree tree;
  return tree;
}

namespace {

// Keeps the parent's list of its children's claims in step with what the node now holds: a live
// node holds what it was assigned, any other nothing.
void KeepHeldInStep(Tree& tree, DeviceNode& n) {
  if (n.parent == 0) return;
  static const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> nothing;
  const auto& holds = n.Live() ? n.assigned : nothing;
  if (SameClaims(holds, n.held)) return;
  HeldClaims& siblings = tree.held_by_children[n.parent];
  if (!n.held.empty()) siblings.Remove(n.id);
  n.held = ClaimsOf(holds);
  siblings.Add(n.id, n.held);
}

}  // namespace

void Change(NodeId id, const std::function<void(DeviceNode&)>& change) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  if (auto found = tree.nodes.find(id); found != tree.nodes.end()) {
    change(found->second);
    KeepHeldInStep(tree, found->second);
    found->second.changed = ++tree.changes;
  }
}

void StackChanged(PDEVICE_OBJECT pdo) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  const auto node = tree.node_of_pdo.find(pdo);
  if (node == tree.node_of_pdo.end()) return;  // a device of no stack, or a PDO not reported yet
  if (auto found = tree.nodes.find(node->second); found != tree.nodes.end()) found->second.changed = ++tree.changes;
}

DeviceNode Copy(NodeId id) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  if (auto found = tree.nodes.find(id); found != tree.nodes.end()) return found->second;
  DeviceNode none;
  if (id >= 1 && id <= tree.last_id) none.state = NodeState::Deleted;  // released
  return none;
}

void ReleaseDeletedNodes() {
  if (KeepsRecords(records::DeletedNodes)) return;
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  // Parents come before their children in id order, so a subtree goes in one pass.
  for (auto it = tree.nodes.begin(); it != tree.nodes.end();) {
    const DeviceNode& n = it->second;
    bool listed = n.is_root;
    if (!listed) {
      const auto parent = tree.nodes.find(n.parent);
      listed = parent != tree.nodes.end() &&
               std::find(parent->second.children.begin(), parent->second.children.end(), n.id) !=
                   parent->second.children.end();
    }
    if (n.state != NodeState::Deleted || listed) {
      ++it;
      continue;
    }
    if (auto pdo = tree.node_of_pdo.find(n.pdo); pdo != tree.node_of_pdo.end() && pdo->second == n.id) {
      tree.node_of_pdo.erase(pdo);
    }
    if (!n.held.empty()) tree.held_by_children[n.parent].Remove(n.id);
    tree.held_by_children.erase(n.id);
    it = tree.nodes.erase(it);
  }
}

NodeId NodeOfPdo(PDEVICE_OBJECT pdo) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  const auto found = tree.node_of_pdo.find(pdo);
  return found == tree.node_of_pdo.end() ? 0 : found->second;
}

void Report(NodeId node, ULONG problem_code, NTSTATUS status, std::string text) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.problems.push_back({CurrentStep(), node, problem_code, status, std::move(text), NextSequence()});
}

namespace {

void ResetTree() {
  StopWorker();
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.nodes.clear();
  tree.last_id = 0;
  tree.roots.clear();
  tree.node_of_pdo.clear();
  tree.held_by_children.clear();
  tree.requests.clear();
  tree.requests_sent = 0;
  tree.problems.clear();
  tree.requirements.clear();
  tree.installations.clear();
  tree.describer = nullptr;
}

// A fresh machine starts with an empty tree; a machine going away stops the PnP thread first,
// while the drivers' code is still loaded.
[[maybe_unused]] const bool registered = [] {
  OnBoot([] {
    ResetTree();
    ResetNotifications();
    SetInvalidateRelationsHandler(InvalidateDeviceRelations);
    SetTargetDeviceChangeHandler(ReportTargetDeviceChange);
  });
  OnShutdown([] {
    StopWorker();
  });
  return true;
}();

Role RoleOf(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo, PDRIVER_OBJECT function_driver) {
  if (device == pdo) return Role::Pdo;
  if (function_driver != nullptr && device->DriverObject == function_driver) return Role::Fdo;
  return Role::Filter;
}

// The module names of the drivers met in one reading of the tree, each asked of the loader once.
class DriverNames {
 public:
  const std::string& Of(PDRIVER_OBJECT driver) {
    for (const auto& [known, name] : names_) {
      if (known == driver) return name;
    }
    const Module* module = ModuleOfDriver(driver);
    return names_.emplace_back(driver, module ? module->name : std::string()).second;
  }

 private:
  std::vector<std::pair<PDRIVER_OBJECT, std::string>> names_;
};

// The stack of a node still in the tree, PDO first, each level with its driver's module.
std::vector<StackLevel> StackLevels(NodeState state, PDEVICE_OBJECT pdo, PDRIVER_OBJECT function_driver,
                                    DriverNames& drivers) {
  std::vector<StackLevel> stack;
  if (state == NodeState::Deleted || state == NodeState::SurpriseRemoved) return stack;
  const std::vector<PDEVICE_OBJECT> devices = StackOf(pdo);
  stack.reserve(devices.size());
  for (PDEVICE_OBJECT device : devices) {
    stack.push_back({device, drivers.Of(device->DriverObject), RoleOf(device, pdo, function_driver)});
  }
  return stack;
}

// Every node of the live tree in tree order (depth first, children in reported order); a node
// deleted or surprise-removed is left out with everything below it. Call with the lock held.
template <typename Visit>
void VisitLiveTree(const Tree& tree, Visit visit) {
  std::vector<NodeId> pending;  // to visit, the next one last
  pending.assign(tree.roots.rbegin(), tree.roots.rend());
  while (!pending.empty()) {
    const auto found = tree.nodes.find(pending.back());
    pending.pop_back();
    if (found == tree.nodes.end()) continue;  // released after its deletion
    const DeviceNode& n = found->second;
    if (n.state == NodeState::Deleted || n.state == NodeState::SurpriseRemoved) continue;
    visit(n);
    pending.insert(pending.end(), n.children.rbegin(), n.children.rend());
  }
}

// What a node's stack is read from: taken under the lock, the stack itself read outside it.
struct StackSource {
  NodeState state = NodeState::Deleted;
  PDEVICE_OBJECT pdo = nullptr;
  PDRIVER_OBJECT function_driver = nullptr;
  std::string description;
};

StackSource SourceOf(const DeviceNode& n) { return {n.state, n.pdo, n.function_driver, n.description}; }

// The stacks of the nodes read, in their order, the drivers' names asked of the loader once.
std::vector<NodeStack> StacksFrom(std::vector<StackSource>& sources) {
  std::vector<NodeStack> stacks;
  stacks.reserve(sources.size());
  DriverNames drivers;
  for (StackSource& n : sources) {
    std::vector<StackLevel> levels;
    if (n.pdo != nullptr) levels = StackLevels(n.state, n.pdo, n.function_driver, drivers);
    stacks.push_back({std::move(n.description), std::move(levels)});
  }
  return stacks;
}

NodeInfo InfoOf(const DeviceNode& n) {
  NodeInfo info;
  info.id = n.id;
  info.parent = n.parent;
  info.children = n.children;
  info.description = n.description;
  info.installation = n.installation;
  info.pdo = n.pdo;
  info.state = n.state;
  info.problem = n.problem;
  info.status = n.status;
  info.is_bus = n.is_bus;
  info.resources = n.assigned;
  info.io_windows = n.windows.io;
  info.memory_windows = n.windows.memory;
  info.prefetch_windows = n.windows.prefetch;
  DriverNames drivers;
  info.stack = StackLevels(n.state, n.pdo, n.function_driver, drivers);
  return info;
}

}  // namespace
}  // namespace kernel::pnp::detail

namespace kernel::pnp {

using namespace detail;

const char* StateName(NodeState state) {
  switch (state) {
    case NodeState::Added: return "added";
    case NodeState::Started: return "started";
    case NodeState::Stopped: return "stopped";
    case NodeState::Removed: return "removed";
    case NodeState::SurpriseRemoved: return "surprise-removed";
    case NodeState::Deleted: return "deleted";
  }
  return "?";
}

const char* RoleName(Role role) {
  switch (role) {
    case Role::Pdo: return "pdo";
    case Role::Fdo: return "fdo";
    case Role::Filter: return "filter";
  }
  return "?";
}

void AddInstallation(Installation entry) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.installations.push_back(std::move(entry));
}

void ClearInstallations() {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.installations.clear();
}

void SetDescriber(std::function<std::string(PDEVICE_OBJECT pdo)> describer) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.describer = std::move(describer);
}

NodeId AddRootDevice(PDEVICE_OBJECT pdo, std::string description, RootRanges ranges) {
  if (pdo == nullptr) {
    // A machine without its root bus cannot boot: stopped as the platform stops for a PnP call
    // given something that is not a PDO.
    RaiseBugCheck(bugcode::PNP_DETECTED_FATAL_ERROR, kInvalidPdo, 0, 0, 0,
                  "the root bus's PDO could not be created: " + description +
                      " cannot be built and the machine cannot boot");
  }
  NodeId id = 0;
  Run([&] {
    id = CreateNode(0, pdo, std::move(description), false);
    Change(id, [&](DeviceNode& n) {
      n.windows.io = {ranges.io};
      n.windows.memory = {ranges.memory};
    });
    BringUp(id);
  });
  return id;
}

void InvalidateRelations(NodeId node) {
  Post([node] { Enumerate(node); });
}

std::vector<NodeInfo> Nodes() {
  std::vector<DeviceNode> copies;
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    for (const auto& [id, n] : tree.nodes) copies.push_back(n);
  }
  std::vector<NodeInfo> infos;
  for (const auto& n : copies) infos.push_back(InfoOf(n));
  return infos;
}

std::optional<NodeInfo> Node(NodeId node) {
  const DeviceNode n = Copy(node);
  if (n.id == 0) return std::nullopt;
  return InfoOf(n);
}

NodeId FindNode(PDEVICE_OBJECT device) {
  if (device == nullptr) return 0;
  if (NodeId direct = NodeOfPdo(device)) return direct;
  // Walk down the stack to its PDO.
  for (PDEVICE_OBJECT below = AttachedTo(device); below != nullptr; below = AttachedTo(below)) {
    if (NodeId id = NodeOfPdo(below)) return id;
  }
  return 0;
}

std::vector<NodeStack> TreeStacks() {
  std::vector<StackSource> sources;
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    VisitLiveTree(tree, [&](const DeviceNode& n) { sources.push_back(SourceOf(n)); });
  }
  return StacksFrom(sources);
}

std::vector<NodeStamp> TreeStamps() {
  std::vector<NodeStamp> stamps;
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  stamps.reserve(tree.nodes.size());
  VisitLiveTree(tree, [&](const DeviceNode& n) { stamps.push_back({n.id, n.changed}); });
  return stamps;
}

std::vector<NodeStack> StacksOfNodes(const std::vector<NodeId>& nodes) {
  std::vector<StackSource> sources;
  sources.reserve(nodes.size());
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    for (NodeId id : nodes) {
      const auto found = tree.nodes.find(id);
      sources.push_back(found != tree.nodes.end() ? SourceOf(found->second) : StackSource{});
    }
  }
  return StacksFrom(sources);
}

std::vector<NodeId> TreeOrder() {
  std::vector<NodeId> order;
  std::vector<NodeId> roots;
  {
    Tree& tree = TheTree();
    std::lock_guard lock(tree.mutex);
    for (NodeId root : tree.roots) {
      if (auto n = tree.nodes.find(root); n != tree.nodes.end() && n->second.state != NodeState::Deleted) {
        roots.push_back(root);
      }
    }
  }
  std::function<void(NodeId)> visit = [&](NodeId id) {
    std::vector<NodeId> children;
    const bool gone = ReadNode(id, [&](const DeviceNode& n) {
      if (n.state == NodeState::Deleted || n.state == NodeState::SurpriseRemoved) return true;
      children = n.children;
      return false;
    });
    if (gone) return;
    order.push_back(id);
    for (NodeId child : children) visit(child);
  };
  for (NodeId root : roots) visit(root);
  return order;
}

std::vector<RequestRecord> Requests() {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  return tree.requests;
}

std::size_t RequestCount() {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  return tree.requests_sent;
}

std::vector<ProblemReport> Problems() {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  return tree.problems;
}

std::vector<RequirementsRecord> FilteredRequirements() {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  return tree.requirements;
}

}  // namespace kernel::pnp
