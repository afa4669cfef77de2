// The two views of the machine that both the report and its snapshots hold: the device tree
// with its stacks, and the configuration spaces.
#include "kernel/pnp.h"
#include "kernel/system.h"
#include "report/alert_extension.h"
#include "report/filter_extension.h"
#include "report/hex.h"
#include "report/report.h"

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
