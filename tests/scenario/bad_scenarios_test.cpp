// Scenarios with mistakes, each with the exact messages it must get: position, field and text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario/load.h"

namespace ferro::scenario {
namespace {

// One scenario and the complete list of messages it must produce. The text is a plain pointer, so
// a string built at run time has to outlive the table that points into it.
struct BadCase {
  const char* what;
  // Some tests keep only a part of the scenario here and add the rest before loading: the value of
  // bars, the lines ahead of a bridge, or the events line after kSlots.
  const char* text;
  // Each is file:line:column, the path of the field and the text, with lines and columns counted
  // from 1. The whole list is compared in order, so an extra message fails a case just as a
  // missing one does.
  std::vector<std::string> messages;
};

// A machine with a bridge to bus 1 and two slots there, for the cases about slots and events.
constexpr const char* kSlots = R"(machine:
  devices:
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      bridge: {secondary: 1, subordinate: 4}
  slots:
    - {number: 3, bus: 1, device: 3}
    - {number: 4, bus: 1, device: 4}
cards:
  nic: {id: "10b7:9050", class: "020000"}
)";

std::string WithSlots(const char* rest) { return std::string(kSlots) + rest; }

// Loads the text and requires both that no scenario comes back and that the messages match
// exactly. The checks do not stop the test, so the other cases of a table still run after one
// fails.
void Expect(const std::string& what, const std::string& text, const std::vector<std::string>& messages) {
  // The name only labels the text, which is loaded from memory; it is the prefix that each
  // expected message starts with.
  LoadResult result = LoadScenarioText(text, "bad.yaml");
  EXPECT_FALSE(result) << what;
  EXPECT_EQ(result.messages, messages) << what << "\n" << text;
}

// Mistakes in the document as a whole, its settings and its install list. An unknown key is
// reported at the key, a bad value at the value: in "settings: {trace: 1}" the key starts at
// column 12, while in "settings: {on_break: halt}" the word halt starts at column 22.
TEST(BadScenarios, DocumentLevel) {
  // The object base has two separate rules. 0x81000008 is in range but not a multiple of 0x1000;
  // 0xfb000000 is a multiple but above the upper limit 4194304000, which is 0xfa000000. The trace
  // level 0x100000000 is one more than 32 bits hold. A plain yes is not taken for a boolean.
  const BadCase cases[] = {
      {"syntax error", "machine:\n  devices: [\n", {"bad.yaml:3:1: not valid YAML: end of sequence flow not found"}},
      {"not a mapping", "- boot\n", {"bad.yaml:1:1: the scenario: expected a mapping, got a list"}},
      {"unknown top-level key", "name: x\nmachin: {}\n", {"bad.yaml:2:1: machin: unknown key"}},
      {"key given twice", "name: a\nname: b\n", {"bad.yaml:2:1: name: given twice (first at line 1)"}},
      {"empty name", "name: ''\n", {"bad.yaml:1:7: name: must not be empty"}},
      {"settings unknown key", "settings: {trace: 1}\n", {"bad.yaml:1:12: settings.trace: unknown key"}},
      {"on_break word", "settings: {on_break: halt}\n",
       {"bad.yaml:1:22: settings.on_break: expected continue or stop, got \"halt\""}},
      {"verifier not a boolean", "settings: {verifier: yes}\n",
       {"bad.yaml:1:22: settings.verifier: expected true or false, got \"yes\""}},
      {"trace level too wide", "settings: {trace_level: 0x100000000}\n",
       {"bad.yaml:1:25: settings.trace_level: 0x100000000 is out of range 0..4294967295"}},
      {"object base not page-aligned", "settings: {object_base: 0x81000008}\n",
       {"bad.yaml:1:25: settings.object_base: must be a multiple of the page size, 0x1000"}},
      {"object base too low to map", "settings: {object_base: 0x1000}\n",
       {"bad.yaml:1:25: settings.object_base: 0x1000 is out of range 65536..4194304000"}},
      {"object arena past 4 GiB", "settings: {object_base: 0xfb000000}\n",
       {"bad.yaml:1:25: settings.object_base: 0xfb000000 is out of range 65536..4194304000"}},
      {"install not a boolean", "install: {ferrofilt: 1}\n",
       {"bad.yaml:1:22: install.ferrofilt: expected true or false, got \"1\""}},
      {"ferronote without its device", "install: {ferronote: true}\n",
       {"bad.yaml:1:22: install.ferronote: needs machine.hotplug_controller: true, the device it is installed on"}},
      {"cards not a mapping", "cards: [nic]\n", {"bad.yaml:1:8: cards: expected a mapping of card names, got a list"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// Mistakes in a single PCI function, whether it is listed in machine.devices, under a device's
// functions, behind a bridge or as a card. The field's path spells out the whole nesting, as in
// devices[0].bridge.devices[0], because the same keys can occur at each level.
TEST(BadScenarios, Functions) {
  // A missing key has no position of its own, so it is reported where the function's mapping
  // starts, one message per key. A known key used in the wrong place is reported at its value,
  // unlike an unknown key. For the command case, 7 with the mask 3 leaves bit 0x4 outside the
  // mask. Position 20.0 is refused because the digits are hex: 0x20 is 32, one past the last
  // device 1f.
  const BadCase cases[] = {
      {"bus out of range", "machine: {bus: 256}\n", {"bad.yaml:1:16: machine.bus: 256 is out of range 0..255"}},
      {"missing id and class", "machine:\n  devices:\n    - at: \"00.0\"\n",
       {"bad.yaml:3:7: machine.devices[0].id: missing", "bad.yaml:3:7: machine.devices[0].class: missing"}},
      {"malformed position", "machine:\n  devices:\n    - {at: \"20.0\", id: \"8086:7190\", class: \"060000\"}\n",
       {"bad.yaml:3:12: machine.devices[0].at: expected \"DD.F\" (device 00..1f and function 0..7, in hex), got \"20.0\""}},
      {"malformed id", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086-7190\", class: \"060000\"}\n",
       {"bad.yaml:3:24: machine.devices[0].id: expected \"vvvv:dddd\" (vendor:device in hex), got \"8086-7190\""}},
      {"vendor ffff", "machine:\n  devices:\n    - {at: \"00.0\", id: \"ffff:7190\", class: \"060000\"}\n",
       {"bad.yaml:3:24: machine.devices[0].id: vendor ffff is what an empty position reads"}},
      {"malformed class", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"0600\"}\n",
       {"bad.yaml:3:44: machine.devices[0].class: expected \"ccsspp\" (base class, sub class, programming interface: 6 hex digits), got \"0600\""}},
      {"unknown function key", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\", irq: 5}\n",
       {"bad.yaml:3:54: machine.devices[0].irq: unknown key"}},
      {"header out of range", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\", header: 3}\n",
       {"bad.yaml:3:62: machine.devices[0].header: 3 is out of range 0..2"}},
      {"bridge with header 0", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:244e\", class: \"060400\", header: 0, bridge: {}}\n",
       {"bad.yaml:3:62: machine.devices[0].header: a bridge has a type 1 header, not type 0"}},
      {"command bits not implemented", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\", command: 7, command_mask: 3}\n",
       {"bad.yaml:3:63: machine.devices[0].command: bits 0x4 are not implemented (command_mask 0x3)"}},
      {"requirement lists without a bridge", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\", requirement_lists: 2}\n",
       {"bad.yaml:3:73: machine.devices[0].requirement_lists: only a bridge (header 1) asks for alternative requirement lists"}},
      {"requirement lists out of range", "cards:\n  b: {id: \"8086:244e\", class: \"060400\", bridge: {}, requirement_lists: 5}\n",
       {"bad.yaml:2:72: cards.b.requirement_lists: 5 is out of range 1..4"}},
      {"no requirement lists at all", "cards:\n  b: {id: \"8086:244e\", class: \"060400\", bridge: {}, requirement_lists: 0}\n",
       {"bad.yaml:2:72: cards.b.requirement_lists: 0 is out of range 1..4"}},
      {"devices without a bridge", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\", devices: []}\n",
       {"bad.yaml:3:63: machine.devices[0].devices: only a bridge (header 1) has devices behind it"}},
      {"function number twice", "machine:\n  devices:\n    - at: \"03.0\"\n      id: \"1000:0001\"\n      class: \"010000\"\n"
                                "      functions:\n        - {at: 1, id: \"1000:0001\", class: \"010000\"}\n"
                                "        - {at: 1, id: \"1000:0001\", class: \"010000\"}\n",
       {"bad.yaml:8:16: machine.devices[0].functions[1].at: function 1 is already machine.devices[0].functions[0]"}},
      {"other function with DD.F form", "machine:\n  devices:\n    - at: \"03.0\"\n      id: \"1000:0001\"\n      class: \"010000\"\n"
                                        "      functions: [{at: \"03.1\", id: \"1000:0001\", class: \"010000\"}]\n",
       {"bad.yaml:6:24: machine.devices[0].functions[0].at: expected a function number 0..7, got \"03.1\""}},
      {"slot on another function", "machine:\n  devices:\n    - at: \"03.0\"\n      id: \"1000:0001\"\n      class: \"010000\"\n"
                                   "      functions: [{at: 1, slot: 2, id: \"1000:0001\", class: \"010000\"}]\n",
       {"bad.yaml:6:33: machine.devices[0].functions[0].slot: a slot belongs to the device; give it on its first function"}},
      {"unknown key two bridges down",
       "machine:\n  devices:\n    - {at: \"1e.0\", id: \"8086:244e\", class: \"060400\", bridge: {secondary: 1, "
       "subordinate: 2, devices: [\n      {at: \"00.0\", id: \"8086:244e\", class: \"060400\", bridge: {secondary: 2, "
       "subordinate: 2, devices: [\n      {at: \"00.0\", id: \"10b7:9050\", class: \"020000\", irq: 5}]}}]}}\n",
       {"bad.yaml:5:54: machine.devices[0].bridge.devices[0].bridge.devices[0].irq: unknown key"}},
      {"no function 0", "machine:\n  devices:\n    - {at: \"03.1\", id: \"1000:0001\", class: \"010000\"}\n",
       {"bad.yaml:3:12: machine.devices[0].at: device 03 has no function 0, so a bus scan never finds it"}},
      {"two functions at one position", "machine:\n  devices:\n    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\"}\n"
                                        "    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\"}\n",
       {"bad.yaml:4:12: machine.devices[1].at: device 00 is already machine.devices[0]; list a device's other functions under its `functions`"}},
      {"card with a position", "cards:\n  nic: {at: \"01.0\", id: \"10b7:9050\", class: \"020000\"}\n",
       {"bad.yaml:2:13: cards.nic.at: a card has no position of its own; the slot it is inserted into gives it"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// Base address registers are given as a kind and a size, and both the single sizes and the number
// of registers have limits. A fault in one entry is reported at that entry, too many registers at
// the list as a whole.
TEST(BadScenarios, Bars) {
  auto with_bars = [](const char* bars) {
    return std::string("cards:\n  c:\n    id: \"10b7:9050\"\n    class: \"020000\"\n    bars: ") + bars + "\n";
  };
  // The sizes isolate one rule each: 0x100000000 is a power of two but above the 2 GB limit of a
  // 32-bit register, and 2 is a power of two but below the smallest I/O size. In the list of six
  // entries the 64-bit one takes two registers, which makes 7 where 6 fit. A size too wide for 64
  // bits must still be quoted as it was written.
  const BadCase cases[] = {
      {"unknown kind", "[rom 0x1000]", {"bad.yaml:5:12: cards.c.bars[0]: expected \"KIND SIZE\" with KIND io, mem, mem64, prefetch or prefetch64, got \"rom 0x1000\""}},
      {"no size", "[mem]", {"bad.yaml:5:12: cards.c.bars[0]: expected \"KIND SIZE\" with KIND io, mem, mem64, prefetch or prefetch64, got \"mem\""}},
      {"not a power of two", "[mem 0x3000]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x3000 is not a power of two"}},
      {"io too small", "[io 2]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x2 is below the smallest io BAR, 0x4"}},
      {"memory too small", "[mem 8]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x8 is below the smallest mem BAR, 0x10"}},
      {"32-bit BAR above 2 GB", "[mem 0x100000000]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x100000000 is out of range for mem (at most 0x80000000)"}},
      {"I/O BAR above 64 KB", "[io 0x20000]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x20000 is out of range for io (at most 0x10000)"}},
      {"a size past 64 bits", "[mem64 0x100000000000000000]", {"bad.yaml:5:12: cards.c.bars[0]: size 0x100000000000000000 is out of range for mem64 (at most 0x8000000000000000)"}},
      {"seven registers", "[mem 16, mem 16, mem 16, mem 16, mem64 16, mem 16]",
       {"bad.yaml:5:11: cards.c.bars: 7 BAR registers (64-bit ones count twice), a type 0 header has 6"}},
      {"not a list", "mem 16", {"bad.yaml:5:11: cards.c.bars: expected a list, got \"mem 16\""}},
  };
  for (const BadCase& c : cases) Expect(c.what, with_bars(c.text), c.messages);
  // Loaded apart from the table because with_bars makes a card that is no bridge. A type 1 header
  // has room for two registers, and one 32-bit entry with one 64-bit entry needs three.
  Expect("three registers on a bridge",
         "cards:\n  b: {id: \"8086:244e\", class: \"060400\", bridge: {}, bars: [mem 16, mem64 16]}\n",
         {"bad.yaml:2:59: cards.b.bars: 3 BAR registers (64-bit ones count twice), a type 1 header has 2"});
}

// A bridge forwards the buses from secondary to subordinate. That range has to lie above the
// bridge's own bus, inside what its parent forwards, and apart from the ranges of other bridges on
// the same bus.
TEST(BadScenarios, BusNumbers) {
  // Makes one list entry on a single line, indented to follow "devices:". The expected columns
  // count from the start of that line, so its layout must not change.
  auto bridge_at = [](const char* at, const char* bridge) {
    return std::string("    - {at: \"") + at + "\", id: \"8086:244e\", class: \"060400\", bridge: " + bridge + "}\n";
  };
  const BadCase cases[] = {
      {"secondary not above the bus", "machine:\n  bus: 2\n  devices:\n",
       {"bad.yaml:4:74: machine.devices[0].bridge.secondary: 2 is not above the bridge's own bus 2"}},
      {"subordinate below secondary", "machine:\n  devices:\n",
       {"bad.yaml:3:90: machine.devices[0].bridge.subordinate: 1 is below secondary 3"}},
      {"only secondary", "machine:\n  devices:\n",
       {"bad.yaml:3:74: machine.devices[0].bridge.subordinate: missing, secondary is given"}},
      {"window not a multiple", "machine:\n  devices:\n",
       {"bad.yaml:3:67: machine.devices[0].bridge.io: 0x1800 is not a multiple of 0x1000"}},
  };
  // Paired with the cases by position: bridges[i] completes cases[i]. A new case needs its bridge
  // at the same place in this list, since the loop's bound is taken from cases alone.
  const char* bridges[] = {"{secondary: 2, subordinate: 3}", "{secondary: 3, subordinate: 1}",
                           "{secondary: 3}", "{io: 0x1800}"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Expect(cases[i].what, std::string(cases[i].text) + bridge_at("1e.0", bridges[i]), cases[i].messages);
  }
  // The ranges 1..4 and 4..6 share bus 4, and one shared bus is enough. The later bridge in the
  // list gets the message, which names the earlier one.
  Expect("overlapping bridges on one bus",
         "machine:\n  devices:\n" + bridge_at("1e.0", "{secondary: 1, subordinate: 4}") +
             bridge_at("1f.0", "{secondary: 4, subordinate: 6}"),
         {"bad.yaml:4:74: machine.devices[1].bridge: buses 4..6 overlap those of machine.devices[0] (1..4)"});
  // The parent forwards 1..2, but bus 1 is the one the child itself sits on. That leaves 2..2 for
  // the child, and its 2..5 reaches past it.
  Expect("a bridge outside its parent's buses",
         "machine:\n  devices:\n    - at: \"1e.0\"\n      id: \"8086:244e\"\n      class: \"060400\"\n"
         "      bridge:\n        secondary: 1\n        subordinate: 2\n        devices:\n"
         "          - {at: \"00.0\", id: \"8086:244e\", class: \"060400\", bridge: {secondary: 2, subordinate: 5}}\n",
         {"bad.yaml:10:80: machine.devices[0].bridge.devices[0].bridge: buses 2..5 are outside those its parent bridge forwards (2..2)"});
}

// Devices listed flat name the bridge they sit behind.
TEST(BadScenarios, DevicesBehindNamedBridges) {
  constexpr const char* kBridge =
      "machine:\n  devices:\n"
      "    - {at: \"1e.0\", id: \"8086:244e\", class: \"060400\", bridge: {name: b1, secondary: 1, subordinate: 4}}\n";
  // The second bridge takes buses 5..5, clear of the first one's 1..4, so that the repeated name
  // is the only mistake.
  const std::string named_twice =
      std::string(kBridge) +
      "    - {at: \"1d.0\", id: \"8086:244e\", class: \"060400\", bridge: {name: b1, secondary: 5, subordinate: 5}}\n";
  // Both strings are built ahead of the table and stay alive until the loop ends, because the
  // cases keep only their c_str() pointers.
  const std::string in_card =
      std::string(kBridge) + "cards:\n  nic: {behind: b1, id: \"10b7:9050\", class: \"020000\"}\n";
  // A name counts only if its bridge can be reached from the root bus. Two bridges that each sit
  // behind the other both have names that exist, yet neither is ever reached, so both are
  // reported. Inside a bridge's own devices the key is refused even when it names that very
  // bridge.
  const BadCase cases[] = {
      {"no bridge of that name",
       "machine:\n  devices:\n    - {behind: b9, at: \"00.0\", id: \"10b7:9050\", class: \"020000\"}\n",
       {"bad.yaml:3:16: machine.devices[0].behind: \"b9\" is not the name of a bridge reached from the root bus"}},
      {"two bridges behind each other and nothing else",
       "machine:\n  devices:\n"
       "    - {behind: b2, at: \"00.0\", id: \"8086:244e\", class: \"060400\", bridge: {name: b1}}\n"
       "    - {behind: b1, at: \"00.0\", id: \"8086:244e\", class: \"060400\", bridge: {name: b2}}\n",
       {"bad.yaml:3:16: machine.devices[0].behind: \"b2\" is not the name of a bridge reached from the root bus",
        "bad.yaml:4:16: machine.devices[1].behind: \"b1\" is not the name of a bridge reached from the root bus"}},
      {"a name given twice", named_twice.c_str(),
       {"bad.yaml:4:69: machine.devices[1].bridge.name: \"b1\" is already the name of the bridge at line 3"}},
      {"behind in a bridge's own devices",
       "machine:\n  devices:\n    - at: \"1e.0\"\n      id: \"8086:244e\"\n      class: \"060400\"\n"
       "      bridge: {name: b1, secondary: 1, subordinate: 4}\n"
       "      devices: [{at: \"00.0\", behind: b1, id: \"10b7:9050\", class: \"020000\"}]\n",
       {"bad.yaml:7:38: machine.devices[0].devices[0].behind: already listed behind its bridge; only a device "
        "listed in machine.devices names the bridge it sits behind"}},
      {"behind in a card", in_card.c_str(),
       {"bad.yaml:5:17: cards.nic.behind: only a device listed in machine.devices names the bridge it sits behind"}},
      {"an empty name", "machine:\n  devices:\n    - {at: \"1e.0\", id: \"8086:244e\", class: \"060400\", bridge: {name: ''}}\n",
       {"bad.yaml:3:69: machine.devices[0].bridge.name: must not be empty"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// Slots are checked against the buses, against each other and against the devices present. A
// device may stand at a slot's position only if it says so with the slot's number, and that slot
// must be at the device's own position.
TEST(BadScenarios, Slots) {
  // For a repeated number or position the later entry gets the message and the earlier one is
  // named in it. In the last case slot 2 is not in machine.slots at all, and still the only
  // complaint is that two devices claim it. In the case before it the device is at 01.0 while slot
  // 2 is at device 02.
  const BadCase cases[] = {
      {"slot on a bus nobody forwards to", "machine:\n  slots: [{number: 1, bus: 5, device: 1}]\n",
       {"bad.yaml:2:28: machine.slots[0].bus: no bus 5: neither the root bus nor a bridge's secondary bus"}},
      {"device out of range", "machine:\n  slots: [{number: 1, bus: 0, device: 32}]\n",
       {"bad.yaml:2:39: machine.slots[0].device: 32 is out of range 0..31"}},
      {"missing number", "machine:\n  slots: [{bus: 0, device: 1}]\n", {"bad.yaml:2:11: machine.slots[0].number: missing"}},
      {"number twice", "machine:\n  slots: [{number: 1, bus: 0, device: 1}, {number: 1, bus: 0, device: 2}]\n",
       {"bad.yaml:2:52: machine.slots[1].number: slot 1 is already machine.slots[0]"}},
      {"two slots at one position", "machine:\n  slots: [{number: 1, bus: 0, device: 1}, {number: 2, bus: 0, device: 1}]\n",
       {"bad.yaml:2:71: machine.slots[1].device: bus 0 device 01 is already machine.slots[0]"}},
      {"slot position taken by a device",
       "machine:\n  devices: [{at: \"01.0\", id: \"8086:1229\", class: \"020000\"}]\n  slots: [{number: 1, bus: 0, device: 1}]\n",
       {"bad.yaml:3:39: machine.slots[0].device: bus 0 device 01 is taken by machine.devices[0], which does not say slot: 1"}},
      {"device in the wrong slot",
       "machine:\n  devices: [{at: \"01.0\", slot: 2, id: \"8086:1229\", class: \"020000\"}]\n  slots: [{number: 2, bus: 0, device: 2}]\n",
       {"bad.yaml:2:32: machine.devices[0].slot: slot 2 is at bus 0 device 02 (machine.slots[0])"}},
      {"two devices claim one slot",
       "machine:\n  devices:\n    - {at: \"01.0\", slot: 2, id: \"8086:1229\", class: \"020000\"}\n"
       "    - {at: \"02.0\", slot: 2, id: \"8086:1229\", class: \"020000\"}\n",
       {"bad.yaml:4:26: machine.devices[1].slot: slot 2 is already machine.devices[0]'s"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// The form of the events list and of each event's value. An event is either a bare word or a
// mapping with exactly one key, and boot has to come first and only once. Leaving the key out just
// boots, but an empty list is refused.
TEST(BadScenarios, Events) {
  // One event can give several messages: the bad address and the bad power state are both
  // reported, and so are the unknown alert_device request and the missing ferronote install. A
  // missing prerequisite is reported at the event itself, a bad word at the word, which decides
  // their order. The read and write cases open a handle first, so that only the field under test
  // is wrong.
  const BadCase cases[] = {
      {"first event not boot", "events: [wake]\n", {"bad.yaml:1:10: events[0]: the first event must be boot"}},
      {"boot twice", "events: [boot, boot]\n", {"bad.yaml:1:16: events[1]: boot comes once, as the first event"}},
      {"no events", "events: []\n", {"bad.yaml:1:9: events: no events; leave the key out to just boot"}},
      {"unknown event", "events: [boot, {reboot: now}]\n", {"bad.yaml:1:17: events[1]: unknown event \"reboot\""}},
      {"two keys in one event", "events: [boot, {sleep: S3, wake: ~}]\n",
       {"bad.yaml:1:16: events[1]: expected an event: a word (boot) or one key with its value (insert: {slot: 3, card: nic}), got 2 keys"}},
      {"bare word that needs a value", "events: [boot, insert]\n", {"bad.yaml:1:16: events[1]: insert needs a value"}},
      {"value on a bare event", "events: [boot, {wake: now}]\n", {"bad.yaml:1:23: events[1].wake: takes no value, got \"now\""}},
      {"sleep state", "events: [boot, {sleep: S5}]\n", {"bad.yaml:1:24: events[1].sleep: expected S1, S2, S3 or S4, got \"S5\""}},
      {"power state and address", "events: [boot, {device_power: {device: \"00:1e\", state: D4}}]\n",
       {"bad.yaml:1:40: events[1].device_power.device: expected \"BB:DD.F\" (bus, device and function in hex), got \"00:1e\"",
        "bad.yaml:1:56: events[1].device_power.state: expected D0, D1, D2 or D3, got \"D4\""}},
      {"service word", "events: [boot, {service: pause}]\n",
       {"bad.yaml:1:26: events[1].service: expected stop, start or interrogate, got \"pause\""}},
      {"alert device request", "events: [boot, {alert_device: eject}]\n",
       {"bad.yaml:1:16: events[1].alert_device: needs install.ferronote: true, whose device it is",
        "bad.yaml:1:31: events[1].alert_device: expected query_stop, cancel_stop, stop, start, query_remove, cancel_remove, remove or surprise_remove, got \"eject\""}},
      {"notify without a controller", "events: [boot, {notify: 0x83}]\n",
       {"bad.yaml:1:16: events[1].notify: needs machine.hotplug_controller: true, the device the firmware notifies"}},
      {"alert device without ferronote", "events: [boot, {alert_device: stop}]\n",
       {"bad.yaml:1:16: events[1].alert_device: needs install.ferronote: true, whose device it is"}},
      {"set with nothing", "events: [boot, {set: {}}]\n", {"bad.yaml:1:22: events[1].set: give trace_level, break_level or both"}},
      {"open as", "events: [boot, {open: {handle: h, path: x, as: root}}]\n",
       {"bad.yaml:1:48: events[1].open.as: expected system, admin or user, got \"root\""}},
      {"write data", "events: [boot, {open: {handle: h, path: x}}, {write: {handle: h, request: w, data: 0g}}]\n",
       {"bad.yaml:1:84: events[2].write.data: expected bytes as pairs of hex digits (\"0a0b\"), got \"0g\""}},
      {"read without a length", "events: [boot, {open: {handle: h, path: x}}, {read: {handle: h, request: r}}]\n",
       {"bad.yaml:1:53: events[2].read.length: missing"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// What an event refers to is judged by the events before it: which slots hold a card, which
// handles are open and which request names are taken. The order of the list therefore matters, and
// the same event can be right in one place and wrong in another.
TEST(BadScenarios, WhatEventsReferTo) {
  // In the surprise removal case the insert fills slot 3, the first removal empties it, and only
  // the second removal is refused. Closing a handle makes it unusable for later requests. Request
  // names are shared between kinds of request, so a write cannot reuse the name of a read. An
  // unknown slot and an unknown card in one insert are both reported.
  const BadCase cases[] = {
      {"unknown card and slot", "events: [boot, {insert: {slot: 5, card: tv}}]\n",
       {"bad.yaml:12:32: events[1].insert.slot: no slot 5 in machine.slots",
        "bad.yaml:12:41: events[1].insert.card: no card \"tv\" in cards"}},
      {"insert into a full slot", "events: [boot, {insert: {slot: 3, card: nic}}, {insert: {slot: 3, card: nic}}]\n",
       {"bad.yaml:12:64: events[2].insert.slot: slot 3 already holds the card of events[1]"}},
      {"remove from an empty slot", "events: [boot, {remove: {slot: 4}}]\n",
       {"bad.yaml:12:32: events[1].remove.slot: slot 4 is empty by then"}},
      {"surprise removal twice", "events: [boot, {insert: {slot: 3, card: nic}}, {surprise_remove: {slot: 3}}, {surprise_remove: {slot: 3}}]\n",
       {"bad.yaml:12:103: events[3].surprise_remove.slot: slot 3 is empty by then"}},
      {"request on a handle never opened", "events: [boot, {ioctl: {handle: h, request: r, code: 1}}]\n",
       {"bad.yaml:12:33: events[1].ioctl.handle: \"h\" is not open by then"}},
      {"handle used after close",
       "events: [boot, {open: {handle: h, path: x}}, {close: {handle: h}}, {read: {handle: h, request: r, length: 1}}]\n",
       {"bad.yaml:12:84: events[3].read.handle: \"h\" is not open by then"}},
      {"handle opened twice", "events: [boot, {open: {handle: h, path: x}}, {open: {handle: h, path: y}}]\n",
       {"bad.yaml:12:62: events[2].open.handle: \"h\" is already open (events[1])"}},
      {"request name twice",
       "events: [boot, {open: {handle: h, path: x}}, {read: {handle: h, request: r, length: 1}}, {write: {handle: h, request: r, data: 00}}]\n",
       {"bad.yaml:12:119: events[3].write.request: \"r\" already names the request of events[2]"}},
      {"cancel of an unknown request", "events: [boot, {cancel: {request: r}}]\n",
       {"bad.yaml:12:35: events[1].cancel.request: no earlier request \"r\""}},
  };
  for (const BadCase& c : cases) Expect(c.what, WithSlots(c.text), c.messages);
}

// A fail event arms a failure, and the kind given in what decides which other keys it may carry:
// tag goes with pool, major with irp. A key on the wrong kind is refused, not ignored.
TEST(BadScenarios, FaultInjection) {
  // Failures may stand ahead of boot, but nothing else may. With a failure, wake and boot, the
  // wake is refused because boot was due there, and the boot is refused because it is no longer
  // first. The pair of registers is a first and a last offset, so 0x10 followed by 0x04 runs
  // backwards. A short read of 256 is one past the limit.
  const BadCase cases[] = {
      {"unknown kind", "events: [boot, {fail: {what: disk}}]\n",
       {"bad.yaml:1:30: events[1].fail.what: expected pool, errorlog, create_device, symlink, attach, acpi_interface, acpi_register, irp, win32, reads, writes or interface, got \"disk\""}},
      {"count zero", "events: [boot, {fail: {what: irp, count: 0}}]\n",
       {"bad.yaml:1:42: events[1].fail.count: 0 is out of range 1..4294967295"}},
      {"tag on the wrong kind", "events: [boot, {fail: {what: irp, tag: Hotp}}]\n",
       {"bad.yaml:1:40: events[1].fail.tag: only a `what: pool` failure takes it"}},
      {"tag too long", "events: [boot, {fail: {what: pool, tag: Hotpl}}]\n",
       {"bad.yaml:1:41: events[1].fail.tag: a pool tag has at most 4 characters, got \"Hotpl\""}},
      {"win32 without its call", "events: [boot, {fail: {what: win32}}]\n", {"bad.yaml:1:23: events[1].fail.call: missing"}},
      {"minor without its major", "events: [boot, {fail: {what: irp, minor: start_device}}]\n",
       {"bad.yaml:1:42: events[1].fail.minor: needs `major` too"}},
      {"major on the wrong kind", "events: [boot, {fail: {what: pool, major: pnp}}]\n",
       {"bad.yaml:1:43: events[1].fail.major: only a `what: irp` failure takes it"}},
      {"registers backwards", "events: [boot, {fail: {what: writes, registers: [0x10, 0x04]}}]\n",
       {"bad.yaml:1:49: events[1].fail.registers: the last offset comes before the first"}},
      {"fail ahead of something else ahead of boot", "events: [{fail: {what: pool}}, wake, boot]\n",
       {"bad.yaml:1:32: events[1]: the first event must be boot (after the failures armed before it)",
        "bad.yaml:1:38: events[2]: boot comes once, as the first event"}},
      {"short read too long", "events: [boot, {fail: {what: reads, device: \"00:00.0\", short: 256}}]\n",
       {"bad.yaml:1:63: events[1].fail.short: 256 is out of range 0..255"}},
  };
  for (const BadCase& c : cases) Expect(c.what, c.text, c.messages);
}

// Every problem is reported, in the order of the file, however the loader came across them.
TEST(BadScenarios, SeveralProblemsComeInFileOrder) {
  Expect("several", R"(name: several
settings:
  trace_level: lots
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "06000"}
  slots: [{number: 1, bus: 9, device: 1}]
cards:
  nic: {id: "10b7:9050", class: "020000", colour: green}
events:
  - boot
  - insert: {slot: 1, card: tv}
  - sleep: S9
)",
         {"bad.yaml:3:16: settings.trace_level: expected a number (decimal or 0x hex), got \"lots\"",
          "bad.yaml:6:44: machine.devices[0].class: expected \"ccsspp\" (base class, sub class, programming interface: 6 hex digits), got \"06000\"",
          "bad.yaml:7:28: machine.slots[0].bus: no bus 9: neither the root bus nor a bridge's secondary bus",
          "bad.yaml:9:43: cards.nic.colour: unknown key",
          "bad.yaml:12:29: events[1].insert.card: no card \"tv\" in cards",
          "bad.yaml:13:12: events[2].sleep: expected S1, S2, S3 or S4, got \"S9\""});
}

}  // namespace
}  // namespace ferro::scenario
