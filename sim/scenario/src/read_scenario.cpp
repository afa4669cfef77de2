/*
 * Reads a whole scenario document into a Scenario. ReadScenario takes the top-level keys and hands
 * each section to its reader; devices and cards go on to ReadFunction, and the timeline to
 * ReadEvents. All of them add to the same Problems. A section that is left out keeps its defaults,
 * except that a missing `events` key is replaced by a single boot event.
 */
#include "read_scenario.h"

#include <array>
#include <utility>

#include "behind.h"
#include "read_events.h"
#include "read_function.h"
#include "yaml_read.h"

namespace ferro::scenario {
namespace {

constexpr std::array<std::pair<std::string_view, OnBreak>, 2> kOnBreak{{
    {"continue", OnBreak::Continue},
    {"stop", OnBreak::Stop},
}};

// Where the object arena (96 MiB) can be placed.
constexpr std::uint32_t kPageSize = 0x1000;
constexpr std::uint32_t kLowestObjectBase = 0x10000;
// 0xfa000000 plus 96 MiB (0x6000000) is exactly 4 GiB, so this is the last base at which the arena
// fits. It has to come down if the arena grows.
constexpr std::uint32_t kHighestObjectBase = 0xfa000000;

Settings ReadSettings(Problems& problems, const Value& value) {
  Settings settings;
  MapReader map(problems, value);
  if (auto v = map.Take("trace_level")) ReadNumber(problems, *v, settings.trace_level);
  if (auto v = map.Take("break_level")) ReadNumber(problems, *v, settings.break_level);
  if (auto v = map.Take("on_break")) ReadWord(problems, *v, settings.on_break, kOnBreak);
  if (auto v = map.Take("object_base")) {
    // The object arena is mapped at the base: a whole number of pages, above the lowest
    // address the system maps and ending below 4 GiB.
    if (ReadNumber(problems, *v, settings.object_base, kLowestObjectBase, kHighestObjectBase) &&
        settings.object_base.value % kPageSize != 0) {
      problems.Add(v->where, v->path + ": must be a multiple of the page size, 0x1000");
    }
  }
  if (auto v = map.Take("verifier")) ReadBool(problems, *v, settings.verifier);
  map.Finish();
  return settings;
}

Slot ReadSlot(Problems& problems, const Value& value) {
  Slot slot;
  slot.where = value.where;
  MapReader map(problems, value);
  if (auto v = map.Require("number")) ReadNumber(problems, *v, slot.number, 0, 0xfffffffe);
  if (auto v = map.Require("bus")) ReadNumber(problems, *v, slot.bus);
  if (auto v = map.Require("device")) ReadNumber(problems, *v, slot.device, 0, 31);
  map.Finish();
  return slot;
}

Machine ReadMachine(Problems& problems, const Value& value) {
  Machine machine;
  machine.where = value.where;
  MapReader map(problems, value);
  if (auto v = map.Take("bus")) ReadNumber(problems, *v, machine.bus);
  if (auto v = map.Take("devices")) {
    machine.devices = ReadDevices(problems, *v);
    // Runs once the whole list has been read, so that a bridge named in `behind` can be looked for
    // among all the devices, whatever their order.
    PlaceBehindNamedBridges(problems, machine.devices);
  }
  if (auto v = map.Take("slots")) {
    for (const Value& item : SequenceItems(problems, *v)) machine.slots.push_back(ReadSlot(problems, item));
  }
  if (auto v = map.Take("hotplug_controller")) ReadBool(problems, *v, machine.hotplug_controller);
  map.Finish();
  return machine;
}

// Today a deliverable's installation is a boolean; a mapping form would be read here.
void ReadInstallation(Problems& problems, MapReader& map, std::string_view key, Installation& out) {
  if (auto v = map.Take(key)) ReadBool(problems, *v, out.enabled);
}

Install ReadInstall(Problems& problems, const Value& value) {
  Install install;
  MapReader map(problems, value);
  ReadInstallation(problems, map, "ferrofilt", install.ferrofilt);
  ReadInstallation(problems, map, "ferronote", install.ferronote);
  ReadInstallation(problems, map, "ferrowatch", install.ferrowatch);
  map.Finish();
  return install;
}

std::map<std::string, Function> ReadCards(Problems& problems, const Value& value) {
  std::map<std::string, Function> cards;
  // An empty `cards:` means no cards and is not a mistake.
  if (value.node.IsNull()) return cards;
  if (!value.node.IsMap()) {
    problems.Add(value.where, value.path + ": expected a mapping of card names, got " + Describe(value.node));
    return cards;
  }
  // Walked by hand rather than with MapReader: every key is a name, none is unknown.
  MapReader names(problems, value);
  for (const auto& pair : value.node.Pairs()) {
    if (!pair.first.IsScalar()) continue;  // reported by MapReader
    std::string name = pair.first.Scalar();
    auto card = names.Take(name);
    // The check for a repeated name comes before the card is read. Leaving it to emplace would not
    // do: ReadFunction would run first and could add the same problems twice.
    if (!card || cards.contains(name)) continue;
    cards.emplace(name, ReadFunction(problems, *card, FunctionRole::Card));
  }
  return cards;
}

}  // namespace

Scenario ReadScenario(Problems& problems, const YamlNode& document,
                      std::vector<std::size_t>& event_indices) {
  Scenario scenario;
  MapReader map(problems, {document, FieldPath{}, PositionOf(document.Mark()).line ? PositionOf(document.Mark())
                                                                          : SourcePosition{1, 1}});
  // A document that is not a mapping returns here, before the default boot event is added.
  if (!map.IsMapping()) return scenario;
  if (auto v = map.Take("name")) ReadString(problems, *v, scenario.name);
  if (auto v = map.Take("settings")) scenario.settings = ReadSettings(problems, *v);
  if (auto v = map.Take("machine")) scenario.machine = ReadMachine(problems, *v);
  if (auto v = map.Take("install")) scenario.install = ReadInstall(problems, *v);
  if (auto v = map.Take("cards")) scenario.cards = ReadCards(problems, *v);
  if (auto v = map.Take("events")) {
    scenario.events = ReadEvents(problems, *v, event_indices);
  } else {
    // `event_indices` is not touched in this branch, so the boot event has no entry in it. Code
    // that pairs the two must allow for that.
    scenario.events.push_back({BootEvent{}, {}});  // a scenario without events just boots
  }
  map.Finish();
  return scenario;
}

}  // namespace ferro::scenario
