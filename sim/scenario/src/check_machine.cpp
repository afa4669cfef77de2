// Positions, bus numbers and slots of the machine present at boot.
#include <cstdio>
#include <map>
#include <set>
#include <optional>
#include <string>

#include "checks.h"
#include "text_forms.h"

namespace ferro::scenario {
namespace {

// The mask keeps the result at two digits: 10 gives "0a".
std::string TwoHex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", value & 0xff);
  return text;
}

// The buses a bridge forwards, both ends included: secondary is the bus directly behind it,
// subordinate the highest one reached through it.
struct BusRange {
  unsigned secondary;
  unsigned subordinate;
  std::string owner;  // the path of the function that has the bridge
};

std::string Buses(unsigned first, unsigned last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

// A devices entry that sits on a bus whose number is known.
struct Occupant {
  std::string path;
  const Function* function;
};

// Walks the device tree with Bus, then compares what it found with machine.slots in Slots. Bus and
// Bridges call each other down the hierarchy and gather the reachable buses, the entry at each
// position and the slot numbers that entries claim. Slots only reads these, so it must run after
// the whole walk.
class MachineWalk {
 public:
  explicit MachineWalk(Problems& problems) : problems_(problems) {}

  // Handles one bus. `bus` is empty when its number is not known, and `parent` is empty on the
  // root bus and behind a bridge without an accepted range. Checks that need neither, such as
  // repeated device numbers, still run then.
  void Bus(const std::vector<Function>& devices, std::optional<unsigned> bus,
           const std::optional<BusRange>& parent, const std::string& prefix) {
    if (bus) reachable_buses_.insert(*bus);
    std::map<unsigned, std::string> devices_seen;  // device number -> path of its entry
    // Holds the accepted ranges of this bus only, so siblings are compared with each other; ranges
    // further down are held within their parent's instead.
    std::vector<BusRange> bridges;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const Function& function = devices[i];
      std::string path = prefix + "[" + std::to_string(i) + "]";
      if (function.at.given) {
        unsigned device = function.at.value.device;
        // The first entry with a device number stays the recorded occupant. The repeated one is
        // reported, but its functions and bridges are still checked.
        if (auto seen = devices_seen.find(device); seen != devices_seen.end()) {
          problems_.Add(function.at.where,
                        path + ".at: device " + TwoHex(device) + " is already " + seen->second +
                            "; list a device's other functions under its `functions`");
        } else {
          devices_seen.emplace(device, path);
          // The pointer leads into the scenario's own vectors, so they must not change while the
          // walk is in use.
          if (bus) occupants_[{*bus, device}] = {path, &function};
        }
        CheckFunctionNumbers(function, path);
      }
      if (function.slot.given) {
        slot_claims_.push_back({function.slot.value, bus, function.at.value.device, path, function.slot.where});
      }
      Bridges(function, path, bus, parent, bridges);
      // Any function of a device can be a bridge, and all of them sit on the same bus, so they
      // share `bridges` and are checked for overlap too.
      for (std::size_t k = 0; k < function.functions.size(); ++k) {
        Bridges(function.functions[k], path + ".functions[" + std::to_string(k) + "]", bus, parent,
                bridges);
      }
    }
  }

  // Each slot stops at its first problem. `occupied` receives only slots whose position is taken
  // by an entry that gives the same slot number; a slot with nobody at its position is accepted
  // and left out.
  void Slots(const std::vector<Slot>& slots, std::set<std::uint32_t>& occupied) {
    std::map<std::uint32_t, std::size_t> numbers;
    std::map<std::pair<unsigned, unsigned>, std::size_t> positions;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& slot = slots[i];
      std::string path = "machine.slots[" + std::to_string(i) + "]";
      if (!slot.number.given || !slot.bus.given || !slot.device.given) continue;
      std::uint32_t number = slot.number.value;
      std::pair<unsigned, unsigned> position{slot.bus.value, slot.device.value};
      if (auto seen = numbers.find(number); seen != numbers.end()) {
        problems_.Add(slot.number.where, path + ".number: slot " + std::to_string(number) +
                                             " is already machine.slots[" +
                                             std::to_string(seen->second) + "]");
        continue;
      }
      // Recorded before the position and bus are checked, so a claim on this number is still
      // compared with the slot below even if one of those checks fails.
      numbers.emplace(number, i);
      if (auto seen = positions.find(position); seen != positions.end()) {
        problems_.Add(slot.device.where, path + ".device: bus " + std::to_string(position.first) +
                                             " device " + TwoHex(position.second) +
                                             " is already machine.slots[" +
                                             std::to_string(seen->second) + "]");
        continue;
      }
      positions.emplace(position, i);
      if (!reachable_buses_.contains(position.first)) {
        problems_.Add(slot.bus.where, path + ".bus: no bus " + std::to_string(position.first) +
                                          ": neither the root bus nor a bridge's secondary bus");
        continue;
      }
      if (auto occupant = occupants_.find(position); occupant != occupants_.end()) {
        const Function& function = *occupant->second.function;
        // Sitting at the slot's position is not enough. With slot 3 at bus 2, device 00, an entry
        // found there must also say slot: 3.
        if (!function.slot.given || function.slot.value != number) {
          problems_.Add(slot.device.where,
                        path + ".device: bus " + std::to_string(position.first) + " device " +
                            TwoHex(position.second) + " is taken by " + occupant->second.path +
                            ", which does not say slot: " + std::to_string(number));
        } else {
          occupied.insert(number);
        }
      }
    }
    // A function that gives a slot number of one of the slots must sit in that slot.
    std::map<std::uint32_t, std::string> claimed;
    // The loop above went from slots to entries; this one goes from entries to slots, and so finds
    // an entry that claims slot 3 but sits somewhere else. When two entries claim one number, the
    // first in walk order keeps it.
    for (const SlotClaim& claim : slot_claims_) {
      if (auto seen = claimed.find(claim.number); seen != claimed.end()) {
        problems_.Add(claim.where, claim.path + ".slot: slot " + std::to_string(claim.number) +
                                       " is already " + seen->second + "'s");
        continue;
      }
      claimed.emplace(claim.number, claim.path);
      auto slot = numbers.find(claim.number);
      if (slot == numbers.end() || !claim.bus) continue;  // a fixed slot, or numbers unknown
      const Slot& described = slots[slot->second];
      if (described.bus.value != *claim.bus || described.device.value != claim.device) {
        problems_.Add(claim.where, claim.path + ".slot: slot " + std::to_string(claim.number) +
                                       " is at bus " + std::to_string(described.bus.value) +
                                       " device " + TwoHex(described.device.value) +
                                       " (machine.slots[" + std::to_string(slot->second) + "])");
      }
    }
  }

 private:
  // An entry's slot number as met in the walk, kept until machine.slots is compared. `bus` is
  // empty where the number of its bus is not known.
  struct SlotClaim {
    std::uint32_t number;
    std::optional<unsigned> bus;
    unsigned device;
    std::string path;
    SourcePosition where;
  };

  // The map starts with the entry's own function number and takes in those under `functions`, so
  // the order does not matter: an entry at function 1 with another at function 0 passes.
  void CheckFunctionNumbers(const Function& function, const std::string& path) {
    std::map<unsigned, std::string> numbers{{function.at.value.function, path}};
    for (std::size_t k = 0; k < function.functions.size(); ++k) {
      const Function& other = function.functions[k];
      if (!other.at.given) continue;
      std::string other_path = path + ".functions[" + std::to_string(k) + "]";
      auto [seen, inserted] = numbers.emplace(other.at.value.function, other_path);
      if (!inserted) {
        problems_.Add(other.at.where, other_path + ".at: function " +
                                          std::to_string(other.at.value.function) + " is already " +
                                          seen->second);
      }
    }
    // A bus scan looks at function 0 first and skips the device when nothing answers there.
    if (!numbers.contains(0)) {
      problems_.Add(function.at.where, path + ".at: device " + TwoHex(function.at.value.device) +
                                           " has no function 0, so a bus scan never finds it");
    }
  }

  // Checks the bridge's range, then walks the devices behind it. The tests form a chain, so a
  // range gets at most one message, and only one that passes them all is compared with its
  // siblings. A bridge that lacks either number gets no message here.
  void Bridges(const Function& function, const std::string& path, std::optional<unsigned> bus,
               const std::optional<BusRange>& parent, std::vector<BusRange>& bridges) {
    if (!function.bridge) return;
    const Bridge& bridge = *function.bridge;
    std::optional<BusRange> range;
    if (bridge.secondary.given && bridge.subordinate.given) {
      unsigned secondary = bridge.secondary.value;
      unsigned subordinate = bridge.subordinate.value;
      std::string field = path + ".bridge";
      if (bus && secondary <= *bus) {
        problems_.Add(bridge.secondary.where, field + ".secondary: " + std::to_string(secondary) +
                                                  " is not above the bridge's own bus " +
                                                  std::to_string(*bus));
      } else if (subordinate < secondary) {
        problems_.Add(bridge.subordinate.where, field + ".subordinate: " +
                                                    std::to_string(subordinate) +
                                                    " is below secondary " + std::to_string(secondary));
      } else if (parent && (secondary <= parent->secondary || subordinate > parent->subordinate)) {
        // With a parent that forwards 1..4, a child may use 2..4: bus 1 is the one the child
        // itself sits on, hence the + 1 in the message.
        problems_.Add(bridge.secondary.where,
                      field + ": buses " + Buses(secondary, subordinate) +
                          " are outside those its parent bridge forwards (" +
                          Buses(parent->secondary + 1, parent->subordinate) + ")");
      } else {
        range = BusRange{secondary, subordinate, path};
        for (const BusRange& other : bridges) {
          // Both ends count, so 4..6 overlaps 2..4 (4 <= 4 and 2 <= 6), while 5..6 does not (5 <=
          // 4 fails).
          if (secondary <= other.subordinate && other.secondary <= subordinate) {
            problems_.Add(bridge.secondary.where,
                          field + ": buses " + Buses(secondary, subordinate) + " overlap those of " +
                              other.owner + " (" + Buses(other.secondary, other.subordinate) + ")");
            // Clearing the range keeps it out of `bridges` and leaves the bus behind this bridge
            // without a number.
            range.reset();
            break;
          }
        }
        if (range) bridges.push_back(*range);
      }
    }
    // Without an accepted range the devices behind are still walked, but with no bus number and no
    // parent range, so they enter neither reachable_buses_ nor occupants_.
    std::optional<unsigned> secondary_bus;
    if (range) secondary_bus = range->secondary;
    Bus(bridge.devices, secondary_bus, range, path + ".bridge.devices");
  }

  Problems& problems_;
  std::set<unsigned> reachable_buses_;
  std::map<std::pair<unsigned, unsigned>, Occupant> occupants_;  // (bus, device) -> entry
  std::vector<SlotClaim> slot_claims_;
};

}  // namespace

std::set<std::uint32_t> CheckMachine(Problems& problems, const Scenario& scenario) {
  MachineWalk walk(problems);
  // No bridge stands above the root bus, so ranges there are limited only by the root bus's own
  // number and by each other. This call must come before Slots.
  walk.Bus(scenario.machine.devices, scenario.machine.bus.value, std::nullopt, "machine.devices");
  std::set<std::uint32_t> occupied;
  walk.Slots(scenario.machine.slots, occupied);
  const Located<bool>& ferronote = scenario.install.ferronote.enabled;
  if (ferronote.value && !scenario.machine.hotplug_controller.value) {
    problems.Add(ferronote.where, "install.ferronote: needs machine.hotplug_controller: true, the "
                                  "device it is installed on");
  }
  return occupied;
}

}  // namespace ferro::scenario
