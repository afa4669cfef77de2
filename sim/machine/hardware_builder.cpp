/*
 * Copies the parsed scenario into hardware specs and places them in the machine, then reads
 * requirement list options back by position. The first half is recursive: entries of a bus become
 * devices, devices become functions, and a bridge function gathers the devices of its own bus the
 * same way. The second half walks the same scenario tree against the hardware already built,
 * because a bridge's id exists only there. Both halves must number functions alike, or the walk
 * finds no match.
 */
#include "machine/hardware_builder.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "scenario/load.h"

namespace ferro::sim {
namespace {

namespace sc = scenario;

pcihw::BarKind BarKindOf(sc::BarKind kind) {
  switch (kind) {
    case sc::BarKind::Io: return pcihw::BarKind::io;
    case sc::BarKind::Mem: return pcihw::BarKind::mem;
    case sc::BarKind::Mem64: return pcihw::BarKind::mem64;
    case sc::BarKind::Prefetch: return pcihw::BarKind::prefetch;
    case sc::BarKind::Prefetch64: return pcihw::BarKind::prefetch64;
  }
  // Reached only when no case matches; leaving out a default label lets the compiler warn about an
  // enumerator without a case.
  return pcihw::BarKind::mem;
}

// Declared ahead because it and FunctionSpecOf call each other, once per level of bridges.
std::vector<pcihw::DeviceAt> DevicesOf(const std::vector<sc::Function>& functions);

// The number is a parameter, not read from the entry's own position, because a card's main
// function is built as 0 wherever its entry says it sits.
pcihw::FunctionSpec FunctionSpecOf(const sc::Function& function, uint8_t number) {
  pcihw::FunctionSpec spec;
  spec.number = number;
  spec.vendor_id = function.id.value.vendor;
  spec.device_id = function.id.value.device;
  // Base 0x06, sub 0x04 and interface 0x00 give 0x060400.
  spec.class_code = (uint32_t{function.class_code.value.base} << 16) |
                    (uint32_t{function.class_code.value.sub} << 8) |
                    function.class_code.value.interface;
  spec.revision = function.revision.value;
  // Without a given header type the spec keeps its own default.
  if (function.header.given) spec.header_type = function.header.value;
  spec.command = function.command.value;
  spec.command_mask = function.command_mask.value;
  spec.status = function.status.value;
  for (const sc::Bar& bar : function.bars) spec.bars.push_back({BarKindOf(bar.kind), bar.size});
  // Nested functions imply the flag, so the scenario need not set it as well.
  spec.multifunction = function.multifunction.value || !function.functions.empty();
  spec.no_soft_reset = function.no_soft_reset.value;
  if (function.bridge) {
    const sc::Bridge& bridge = *function.bridge;
    pcihw::BridgeSpec bridge_spec;
    bridge_spec.primary = bridge.primary.value;
    bridge_spec.secondary = bridge.secondary.value;
    bridge_spec.subordinate = bridge.subordinate.value;
    bridge_spec.windows = {bridge.io.value, bridge.mem.value, bridge.prefetch.value};
    bridge_spec.devices = DevicesOf(bridge.devices);
    spec.bridge = std::move(bridge_spec);
  }
  return spec;
}

// Function 0 (or whichever function the entry names) and the device's other functions.
pcihw::DeviceSpec DeviceSpecOf(const sc::Function& function, uint8_t number) {
  pcihw::DeviceSpec device;
  // The entry's own function goes in first, whatever its number, and the nested ones follow in
  // scenario order.
  device.functions.push_back(FunctionSpecOf(function, number));
  for (const sc::Function& other : function.functions) {
    device.functions.push_back(FunctionSpecOf(other, other.at.value.function));
  }
  return device;
}

// Entries of one bus grouped by device number: "00.0" and "00.1" are two functions of one device.
std::vector<pcihw::DeviceAt> DevicesOf(const std::vector<sc::Function>& functions) {
  std::vector<pcihw::DeviceAt> devices;
  for (const sc::Function& function : functions) {
    const uint8_t device = function.at.value.device;
    pcihw::DeviceSpec spec = DeviceSpecOf(function, function.at.value.function);
    // Devices stay in the order their numbers first appear: entries 00.0, 01.0, 00.1 give device 0
    // with functions 0 and 1, then device 1. Repeated function numbers are passed on as they are.
    auto same = std::find_if(devices.begin(), devices.end(),
                             [&](const pcihw::DeviceAt& d) { return d.device == device; });
    if (same == devices.end()) {
      devices.push_back({device, std::move(spec)});
    } else {
      for (auto& f : spec.functions) same->spec.functions.push_back(std::move(f));
    }
  }
  return devices;
}

// Finds the segment whose bus number the scenario gave, by walking the bridges that were built.
std::optional<pcihw::SegmentId> SegmentForScenarioBus(const pcihw::Machine& hardware, uint8_t bus) {
  if (bus == hardware.root_bus()) return hardware.root_segment();
  return hardware.segment_for_bus(bus);
}

}  // namespace

void BuildHardware(const sc::Scenario& scenario, pcihw::Machine& hardware) {
  for (pcihw::DeviceAt& device : DevicesOf(scenario.machine.devices)) {
    hardware.add_device(hardware.root_segment(), device.device, device.spec);
  }
  // Slots come after all devices, since a slot's bus may exist only behind a bridge placed above.
  for (const sc::Slot& slot : scenario.machine.slots) {
    auto segment = SegmentForScenarioBus(hardware, slot.bus.value);
    // Devices and slots added before the throw stay in the machine.
    if (!segment) {
      throw std::invalid_argument(sc::FormatProblem(
          scenario.file, slot.where,
          "slot " + std::to_string(slot.number.value) + ": no bridge leads to bus " +
              std::to_string(slot.bus.value)));
    }
    hardware.add_slot(slot.number.value, *segment, slot.device.value);
  }
}

pcihw::Card CardFromScenario(const std::string& name, const sc::Function& function) {
  return {name, DeviceSpecOf(function, 0)};
}

namespace {

// Finds the hardware ids of the scenario's bridges by where they sit: a segment, a device and a
// function number, down through each bridge's secondary segment.
class RequirementListsWalk {
 public:
  explicit RequirementListsWalk(const pcihw::Machine& hardware) : hardware_(hardware) {}

  // An entry of a bus's `devices` (or a card) at `device`, function `number`, and the device's
  // other functions.
  void Device(pcihw::SegmentId segment, uint8_t device, const sc::Function& entry, uint8_t number) {
    Function(segment, device, number, entry);
    for (const sc::Function& other : entry.functions) {
      Function(segment, device, other.at.value.function, other);
    }
  }

  void Bus(pcihw::SegmentId segment, const std::vector<sc::Function>& devices) {
    for (const sc::Function& entry : devices) {
      Device(segment, entry.at.value.device, entry, entry.at.value.function);
    }
  }

  std::vector<RequirementListsOption> options;

 private:
  void Function(pcihw::SegmentId segment, uint8_t device, uint8_t number, const sc::Function& function) {
    // Leaving here for plain functions is what keeps the function list from being fetched when
    // there is no bridge.
    if (!function.bridge) return;
    const pcihw::FunctionInfo* info = Find(segment, device, number);
    // A bridge not found at its position is skipped together with everything behind it.
    if (info == nullptr) return;
    // One list is the ordinary case and is not reported; an outer bridge's option precedes those
    // behind it.
    if (function.requirement_lists.value > 1) {
      options.push_back({info->id, function.requirement_lists.value});
    }
    if (info->secondary) Bus(*info->secondary, function.bridge->devices);
  }

  // The machine's functions are listed at the first bridge met: a card without one (most
  // cards) costs no list of every function.
  const pcihw::FunctionInfo* Find(pcihw::SegmentId segment, uint8_t device, uint8_t number) {
    // Filled once per walk, so the hardware must be complete beforehand. Returned pointers point
    // into this vector and stay valid through the recursion because it is never refilled.
    if (!functions_) functions_ = hardware_.functions();
    for (const pcihw::FunctionInfo& info : *functions_) {
      if (info.segment == segment && info.device == device && info.function == number) return &info;
    }
    return nullptr;
  }

  const pcihw::Machine& hardware_;
  std::optional<std::vector<pcihw::FunctionInfo>> functions_;
};

}  // namespace

std::vector<RequirementListsOption> BootRequirementListOptions(const sc::Scenario& scenario,
                                                               const pcihw::Machine& hardware) {
  RequirementListsWalk walk(hardware);
  walk.Bus(hardware.root_segment(), scenario.machine.devices);
  return walk.options;
}

std::vector<RequirementListsOption> CardRequirementListOptions(const sc::Function& card,
                                                               const pcihw::Machine& hardware,
                                                               pcihw::SegmentId segment,
                                                               uint8_t device) {
  RequirementListsWalk walk(hardware);
  // Function 0 matches the number CardFromScenario gives the card's main function.
  walk.Device(segment, device, card, 0);
  return walk.options;
}

}  // namespace ferro::sim
