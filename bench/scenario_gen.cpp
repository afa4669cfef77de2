#include "scenario_gen.h"

#include <cstdio>
#include <string>

namespace ferro::bench {
namespace {

std::string Hex2(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x", value);
  return text;
}

std::string Indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

constexpr const char* kHeader =
    "settings: {object_base: 0x81000000}\n"
    "machine:\n"
    "  devices:\n"
    "    - {at: \"00.0\", id: \"8086:7190\", class: \"060000\"}\n";
constexpr const char* kAdapter = "id: \"10b7:9050\", class: \"020000\", status: 0x0280, "
                                 "bars: [io 0x80, mem 0x1000]";
// `count` bridges (one at least), each the only function on its parent's secondary bus,
// numbered from `first` (the first on bus `top_primary`), and an adapter behind the last; their
// windows are small, so that many bridges fit in the root bus's ranges. Each bridge is one line, a
// flow mapping nested in its parent's `devices`, so the text grows with the chain's length and
// not with its square, as block style's indentation would.
std::string Chain(int count, int first, int last_bus, int top_primary, const std::string& at) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? "    - {" : "      {";
    text += "at: \"" + (i == 0 ? at : std::string("00.0")) +
            "\", id: \"8086:244e\", class: \"060400\", command: 0x0007, bridge: {primary: " +
            std::to_string(i == 0 ? top_primary : first + i - 1) + ", secondary: " +
            std::to_string(first + i) + ", subordinate: " + std::to_string(last_bus) +
            ", io: 0x1000, mem: 0x100000, prefetch: 0x100000, devices: [\n";
  }
  text += "      {at: \"00.0\", command: 0x0007, " + std::string(kAdapter) + "}";
  for (int i = 0; i < count; ++i) text += "]}}";
  return text + "\n";
}

// The same chain in block style, each bridge's `devices` indented below it: the text grows with
// the square of the chain's length.
std::string IndentedChain(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string pad = Indent(2 + 2 * i);
    text += pad + "- at: \"" + (i == 0 ? std::string("1e.0") : std::string("00.0")) + "\"\n";
    text += pad + "  id: \"8086:244e\"\n" + pad + "  class: \"060400\"\n" + pad +
            "  command: 0x0007\n";
    text += pad + "  bridge:\n";
    text += pad + "    primary: " + std::to_string(i) + "\n";
    text += pad + "    secondary: " + std::to_string(i + 1) + "\n";
    text += pad + "    subordinate: " + std::to_string(count) + "\n";
    text += pad + "    io: 0x1000\n" + pad + "    mem: 0x100000\n" + pad + "    prefetch: 0x100000\n";
    text += pad + "    devices:\n";
  }
  text += Indent(2 + 2 * count) + "- {at: \"00.0\", command: 0x0007, " + kAdapter + "}\n";
  return text;
}

// The same chain written flat: each bridge a device of its own in machine.devices, named, and
// behind the one before it; as many bridges as bus numbers above the root bus.
std::string FlatChain(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    text += "    - at: \"" + std::string(i == 1 ? "1e.0" : "00.0") + "\"\n";
    if (i > 1) text += "      behind: b" + std::to_string(i - 1) + "\n";
    text += "      id: \"8086:244e\"\n      class: \"060400\"\n      command: 0x0007\n"
            "      bridge: {name: b" + n + ", primary: " + std::to_string(i - 1) + ", secondary: " + n +
            ", subordinate: " + std::to_string(count) +
            ", io: 0x1000, mem: 0x100000, prefetch: 0x100000}\n";
  }
  return text + "    - {behind: b" + std::to_string(count) + ", at: \"00.0\", command: 0x0007, " +
         kAdapter + "}\n";
}

std::string WriteDeep(int bridges) {
  return "name: a chain of " + std::to_string(bridges) + " bridges\n" + kHeader + FlatChain(bridges) +
         "install: {ferrofilt: true}\n" + "events: [boot]\n";
}

std::string WriteChain(int bridges) {
  return "name: a chain of " + std::to_string(bridges) + " bridges\n" + kHeader +
         Chain(bridges, 1, bridges, 0, "1e.0") + "install: {ferrofilt: true}\n" +
         "events: [boot]\n";
}

std::string WriteIndented(int bridges) {
  return "name: a chain of " + std::to_string(bridges) + " bridges\n" + kHeader +
         IndentedChain(bridges) + "install: {ferrofilt: true}\n" + "events: [boot]\n";
}

std::string WriteChains(int chains) {
  constexpr int kDepth = 8;
  std::string text = "name: " + std::to_string(chains) + " chains of 8 bridges side by side\n" +
                     kHeader;
  for (int c = 0; c < chains; ++c) {
    const int first = 1 + c * kDepth;
    // The first bridge of each chain sits on the root bus.
    text += Chain(kDepth, first, first + kDepth - 1, 0, Hex2(0x10 + c) + ".0");
  }
  return text + "install: {ferrofilt: true}\nevents: [boot]\n";
}

// One hot-plug bridge on the root bus whose secondary bus has `slots` slots.
std::string HotPlugMachine(const std::string& name, int slots, int subordinate) {
  std::string text = "name: " + name + "\n" + kHeader;
  text += "    - at: \"1e.0\"\n      id: \"8086:244e\"\n      class: \"060400\"\n"
          "      command: 0x0007\n      bridge: {primary: 0, secondary: 1, subordinate: " +
          std::to_string(subordinate) + "}\n";
  text += "  slots:\n";
  for (int s = 1; s <= slots; ++s) {
    text += "    - {number: " + std::to_string(s) + ", bus: 1, device: " + std::to_string(s) +
            "}\n";
  }
  return text + "install: {ferrofilt: true}\n";
}

std::string WriteSlots(int slots) {
  std::string text = HotPlugMachine(std::to_string(slots) + " slots filled", slots, 8);
  text += "cards:\n  nic: {" + std::string(kAdapter) + "}\nevents:\n  - boot\n";
  for (int s = 1; s <= slots; ++s) {
    text += "  - insert: {slot: " + std::to_string(s) + ", card: nic}\n";
  }
  return text;
}

std::string WriteCycles(int cycles) {
  std::string text = HotPlugMachine(std::to_string(cycles) + " insert/remove cycles", 1, 8);
  text += "cards:\n  nic: {" + std::string(kAdapter) + "}\nevents:\n  - boot\n";
  for (int c = 0; c < cycles; ++c) {
    text += "  - insert: {slot: 1, card: nic}\n  - remove: {slot: 1}\n";
  }
  return text;
}

std::string WriteNested(int bridges) {
  // The card's own bridge, then `bridges` behind it; the hot-plug bridge leaves room for them
  // and for the scan's temporary numbers.
  std::string text = HotPlugMachine("a card with " + std::to_string(bridges) +
                                        " nested bridges",
                                    1, 2 + bridges);
  text += "cards:\n  card:\n    id: \"1011:0026\"\n    class: \"060400\"\n    bridge:\n"
          "      devices:\n";
  for (int i = 0; i < bridges; ++i) {
    const std::string pad = Indent(4 + 2 * i);
    text += pad + "- at: \"00.0\"\n" + pad + "  id: \"1011:0024\"\n" + pad +
            "  class: \"060400\"\n" + pad + "  bridge:\n" + pad + "    devices:\n";
  }
  text += Indent(4 + 2 * bridges) + "- {at: \"00.0\", " + kAdapter + "}\n";
  return text + "events:\n  - boot\n  - insert: {slot: 1, card: card}\n";
}

std::string WriteSide(int bridges) {
  std::string text =
      HotPlugMachine("a card with " + std::to_string(bridges) + " bridges side by side", 1, 64);
  text += "cards:\n  card:\n    id: \"1011:0026\"\n    class: \"060400\"\n    bridge:\n"
          "      devices:\n";
  for (int i = 0; i < bridges; ++i) {
    text += "        - at: \"" + Hex2(i) + ".0\"\n          id: \"1011:0024\"\n"
            "          class: \"060400\"\n          bridge:\n            devices:\n"
            "              - {at: \"00.0\", " + std::string(kAdapter) + "}\n";
  }
  return text + "events:\n  - boot\n  - insert: {slot: 1, card: card}\n";
}

}  // namespace

const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"chain", "bridge", 1, 160, WriteChain},
      {"deep", "bridge", 1, 255, WriteDeep},
      {"indented", "bridge", 1, 160, WriteIndented},
      {"chains", "chain of 8 bridges", 1, 15, WriteChains},
      {"slots", "slot", 1, 31, WriteSlots},
      {"cycles", "insert/remove cycle", 1, 1000000, WriteCycles},
      {"nested", "nested bridge", 1, 60, WriteNested},
      {"side", "bridge", 1, 32, WriteSide},
  };
  return families;
}

const Family* FindFamily(std::string_view name) {
  for (const Family& family : Families()) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

std::optional<std::string> WriteScenario(std::string_view name, int size) {
  const Family* family = FindFamily(name);
  if (family == nullptr || size < family->smallest || size > family->largest) return std::nullopt;
  return family->write(size);
}

}  // namespace ferro::bench
