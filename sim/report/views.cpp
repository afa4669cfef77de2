// The two views of the machine that both the report and its snapshots hold: the device tree
// with its stacks, and the configuration spaces.
#include <unordered_map>

#include "kernel/pnp.h"
#include "kernel/system.h"
#include "report/alert_extension.h"
#include "report/filter_extension.h"
#include "report/hex.h"
#include "report/report.h"
#include "report/tree_view.h"

namespace ferro::sim {
namespace {

int StepOrNow(int step) { return step >= 0 ? step : kernel::CurrentStep(); }

// The describer names PCI functions "BB:DD.F"; other nodes have names of their own.
bool IsBdf(const std::string& name) {
  return name.size() == 7 && name[2] == ':' && name[5] == '.' &&
         name.find_first_not_of("0123456789abcdef:.") == std::string::npos;
}

std::string Address(const void* pointer) {
  return HexAddress(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
}

}  // namespace

ReportJson DevicesJson(int step, ReportContent content) {
  const bool whole = content == ReportContent::Whole;
  step = StepOrNow(step);
  ReportJson devices = ReportJson::array();
  for (kernel::pnp::NodeId id : kernel::pnp::TreeOrder()) {
    auto node = kernel::pnp::Node(id);
    if (!node) continue;
    ReportJson stack = ReportJson::array();
    for (const kernel::pnp::StackLevel& level : node->stack) {
      ReportJson entry = JsonObject("object", Address(level.device), "driver", level.driver, "role",
                                    kernel::pnp::RoleName(level.role));
      if (level.driver == "ferrofilt" || level.driver == "ferronote") {
        ReportJson extension = level.driver == "ferrofilt" ? FilterExtensionJson(level.device, whole)
                                                           : AlertExtensionJson(level.device, whole);
        if (!extension.is_null()) entry["extension"] = std::move(extension);
      }
      stack.push_back(std::move(entry));
    }
    // Room for every member a node may have (the BDF, a problem's two and the names pci.ids
    // gives a function are added after the first four).
    ReportJson device = ReportJson::object();
    auto& members = device.get_ref<ReportJson::object_t&>();
    members.reserve(12);
    AddMembers(members, "step", step, "node", node->id, "parent", node->parent, "name", node->description);
    if (IsBdf(node->description)) AddMembers(members, "bdf", node->description);
    AddMembers(members, "state", kernel::pnp::StateName(node->state));
    if (node->problem != kernel::pnp::problem::None) {
      AddMembers(members, "problem", node->problem, "problem_status", HexCode(static_cast<uint32_t>(node->status)));
    }
    AddMembers(members, "stack", std::move(stack));
    devices.push_back(std::move(device));
  }
  return devices;
}

TreeView TreeNow(bool filters) {
  TreeView tree;
  for (const kernel::pnp::NodeStack& node : kernel::pnp::TreeStacks()) {
    for (const kernel::pnp::StackLevel& level : node.stack) {
      tree.objects.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(level.device)), node.description});
      if (!filters || level.driver != "ferrofilt") continue;
      if (auto filter = ChildFilterViewOf(level.device, node.description)) tree.filters.push_back(std::move(*filter));
    }
  }
  return tree;
}

ObjectChanges ObjectChangesBetween(const std::vector<ObjectPlace>& before,
                                   const std::vector<ObjectPlace>& after) {
  // Most steps change a few stacks in the middle of the tree, or none: what both lists begin
  // and end with is the same, and only the rest is looked up. Each object is in one stack, so an
  // object of the unchanged ends is not in the middles.
  auto same = [](const ObjectPlace& a, const ObjectPlace& b) { return a.object == b.object && a.node == b.node; };
  std::size_t first = 0;
  while (first < before.size() && first < after.size() && same(before[first], after[first])) ++first;
  std::size_t before_end = before.size(), after_end = after.size();
  while (before_end > first && after_end > first && same(before[before_end - 1], after[after_end - 1])) {
    --before_end;
    --after_end;
  }
  ObjectChanges changes;
  std::unordered_map<uint32_t, const std::string*> was, now;
  was.reserve(before_end - first);
  now.reserve(after_end - first);
  for (std::size_t i = first; i < before_end; ++i) was.emplace(before[i].object, &before[i].node);
  for (std::size_t i = first; i < after_end; ++i) {
    const ObjectPlace& place = after[i];
    now.emplace(place.object, &place.node);
    auto found = was.find(place.object);
    if (found == was.end() || *found->second != place.node) changes.placed.push_back(place);
  }
  for (std::size_t i = first; i < before_end; ++i) {
    if (!now.count(before[i].object)) changes.gone.push_back(before[i].object);
  }
  return changes;
}

ReportJson PciJson(const pcihw::Machine& machine, int step) {
  step = StepOrNow(step);
  ReportJson functions = ReportJson::array();
  for (const pcihw::FunctionInfo& function : machine.functions()) {
    if (!function.bus) continue;  // behind a bridge that forwards no bus to it yet
    // Room for the names pci.ids gives the function too.
    ReportJson entry = ReportJson::object();
    auto& members = entry.get_ref<ReportJson::object_t&>();
    members.reserve(8);
    AddMembers(members, "step", step, "bdf", Bdf(*function.bus, function.device, function.function));
    if (function.slot) AddMembers(members, "slot", *function.slot);
    AddMembers(members, "power", "D" + std::to_string(static_cast<int>(function.power)), "config",
               HexBytes(function.config));
    functions.push_back(std::move(entry));
  }
  return functions;
}

}  // namespace ferro::sim
