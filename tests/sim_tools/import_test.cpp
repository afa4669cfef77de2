// `ferrosim import`: a dump of a known machine gives the same machine back, sysfs gives the
// BAR sizes, this machine's own devices play, and what is not a dump is refused.
#include <nlohmann/json.hpp>

#include "report/config_header.h"
#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Two levels of bridges, a multi-function device, every kind of BAR, Status bit 7.
constexpr char kKnownMachine[] = R"(name: known
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000", revision: 3}
    - at: "02.0"
      id: "8086:1229"
      class: "020000"
      command: 0x0007
      status: 0x0280
      bars: [mem 0x1000, io 0x40, prefetch64 0x100000]
      functions:
        - {at: "1", id: "8086:1230", class: "078000", bars: [io 0x10]}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge:
        secondary: 1
        subordinate: 4
        io: 0x2000
        mem: 0x400000
        prefetch: 0x200000
        devices:
          - at: "04.0"
            id: "104c:ac23"
            class: "060400"
            command: 0x0007
            bridge:
              secondary: 2
              subordinate: 3
              io: 0x1000
              mem: 0x100000
              prefetch: 0
              devices:
                - {at: "00.0", id: "9005:00c0", class: "010000", command: 0x0003, bars: [io 0x100, mem64 0x2000]}
install:
  ferrofilt: true
events: [boot]
)";

// What a dump keeps of a function once the machine has booted: everything but the BAR sizes,
// so every register but the BARs' addresses.
json Kept(const json& entry) {
  // The config bytes come as hex text in the report and are decoded by the report's own header
  // reader, so both machines are read the same way and any difference lies in the registers.
  auto bytes = BytesFromHex(entry["config"].get<std::string>());
  auto h = DecodeHeader(*bytes);
  json kept = {{"id", h->vendor << 16 | h->device},
               {"class", h->class_base << 16 | h->class_sub << 8 | h->class_interface},
               {"revision", h->revision},
               {"header", h->header_type},
               {"multifunction", h->multifunction},
               {"command", h->command},
               {"status", h->status}};
  for (const BarRegister& bar : h->bars) {
    // A BAR is kept by index, kind, width and prefetchability but without its address, which may
    // move once the sizes are lost in the dump. One with no address is left out, and a function
    // with none gets no "bars" key at all.
    if (bar.address) kept["bars"].push_back({bar.index, bar.io, bar.is_64, bar.prefetchable});
  }
  if (h->bridge) {
    kept["buses"] = {h->bridge->primary, h->bridge->secondary, h->bridge->subordinate};
    // The sizes of the windows are compared, not where they lie, so a bridge may be placed
    // elsewhere in the second machine and still count as the same.
    kept["windows"] = {h->bridge->io.size(), h->bridge->memory.size(), h->bridge->prefetch.size()};
  }
  return kept;
}

// Keyed by bus address, so two machines compare equal whatever order their reports list the
// functions in.
std::map<std::string, json> Machine(const json& report) {
  std::map<std::string, json> functions;
  for (const json& entry : report["pci"]) functions[entry["bdf"]] = Kept(entry);
  return functions;
}

// The report goes to standard output ("-"), so the whole of it must parse as JSON. A failed run is
// recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and gives
// an empty object; callers look for a key before they read on.
json Play(const fs::path& scenario) {
  Command run = Ferrosim({"run", scenario.string(), "--quiet", "--json", "-"});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.status == 0 ? json::parse(run.out) : json::object();
}

TEST_F(ToolTest, ADumpOfAKnownMachineThroughLspciGivesTheSameMachineBack) {
  if (!HaveProgram("lspci")) GTEST_SKIP() << "lspci is not installed (scripts/setup.sh installs pciutils)";
  WriteFile(dir_ / "known.yaml", kKnownMachine);
  const json original = Play(dir_ / "known.yaml");
  ASSERT_TRUE(original.contains("lspci"));
  WriteFile(dir_ / "report.dump", original["lspci"].get<std::string>());
  // lspci reads the report's dump and writes it out again, as it would of a real machine.
  Command dump = Program({"lspci", "-F", (dir_ / "report.dump").string(), "-xxx"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  WriteFile(dir_ / "machine.dump", dump.out);

  Command imported = Ferrosim({"import", (dir_ / "machine.dump").string(), "-o", (dir_ / "imported.yaml").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Standard error must be empty even though the import succeeded: a note about something left out
  // would mean that part of the known machine was not carried over.
  EXPECT_EQ(imported.err, "") << "nothing to leave out of this machine";
  const json again = Play(dir_ / "imported.yaml");
  const auto before = Machine(original), after = Machine(again);
  // Three functions on bus 0 besides the bridge 1e.0, the second bridge at 04.0 and the one device
  // below it make six. The count keeps the comparison that follows from passing on two empty maps.
  EXPECT_EQ(before.size(), 6u);
  EXPECT_EQ(after, before);

  // What the machine is imported for: a slot and a card added, a hot-add played on it.
  std::string text = ReadFile(dir_ / "imported.yaml");
  const std::string boot = "events:\n  - boot\n";
  const auto machine = text.find("machine:\n"), events = text.find(boot);
  ASSERT_NE(machine, std::string::npos) << text;
  ASSERT_NE(events, std::string::npos) << text;
  // The positions were found in the unchanged text, so the insertions go from the back to the
  // front: events first, then cards, then slots. Put in the other order, each would shift the
  // places still to be used.
  text.insert(events + boot.size(), "  - insert: {slot: 5, card: nic}\n");
  text.insert(events, "cards:\n  nic: {id: \"10b7:9050\", class: \"020000\", bars: [io 0x80]}\n");
  // 9 is the length of "machine:\n", so the slots become the first entry under the machine. Bus 1
  // is the secondary bus of the bridge at 1e.0.
  text.insert(machine + 9, "  slots: [{number: 5, bus: 1, device: 5}]\n");
  WriteFile(dir_ / "with-slot.yaml", text);
  const json played = Play(dir_ / "with-slot.yaml");
  bool started = false;
  // Slot 5 is bus 1, device 5, so the inserted card must appear as 01:05.0; being listed is not
  // enough, it must have started.
  for (const json& device : played["devices"]) started |= device.value("bdf", "") == "01:05.0" && device["state"] == "started";
  EXPECT_TRUE(started) << text;
}

// A function's configuration header, laid out by hand.
struct Header {
  uint16_t vendor, device, command;
  uint32_t class_code;
  uint8_t header_type = 0;
  std::vector<std::pair<int, uint32_t>> registers = {};  // BAR or other dword at its offset
};

// Builds the little-endian bytes of a config file, zero wherever nothing is put. The size must
// reach past the last register written, as the writes are not bounds-checked.
std::string Config(const Header& h, std::size_t size) {
  std::string c(size, '\0');
  auto put16 = [&](std::size_t at, uint16_t v) { c[at] = char(v & 0xff); c[at + 1] = char(v >> 8); };
  auto put32 = [&](std::size_t at, uint32_t v) { put16(at, uint16_t(v)); put16(at + 2, uint16_t(v >> 16)); };
  put16(0, h.vendor);
  put16(2, h.device);
  put16(4, h.command);
  // The class code fills the upper three bytes of the dword and revision 1 the lowest: 0x020000
  // becomes 0x02000001, stored as 01 00 00 02. The import is expected to give that revision back.
  put32(8, h.class_code << 8 | 0x01);
  c[0x0e] = char(h.header_type);
  for (const auto& [offset, value] : h.registers) put32(offset, value);
  return c;
}

void AddFunction(const fs::path& sys, const std::string& name, const std::string& config,
                 const std::string& resource = "") {
  fs::create_directories(sys / name);
  WriteFile(sys / name / "config", config);
  WriteFile(sys / name / "resource", resource);
}

// One line of a sysfs resource file: start, inclusive end and flags. 0x4000 bytes at 0xfe000000
// end at 0xfe003fff; size 0 stands for an unused entry and gives end 0 rather than start - 1. A
// line takes 57 characters, within the buffer.
std::string ResourceLine(uint64_t start, uint64_t size, uint32_t flags) {
  char line[80];
  std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)start,
                (unsigned long long)(size ? start + size - 1 : 0), (unsigned long long)flags);
  return line;
}

TEST_F(ToolTest, SysfsGivesTheBarSizesADumpCannot) {
  const fs::path sys = dir_ / "devices";
  AddFunction(sys, "0000:00:00.0", Config({0x8086, 0x7190, 0, 0x060000}, 64));
  // BAR0 16 KiB of memory, BAR1 unused, BAR2 32 bytes of I/O, BAR3-4 a 1 MiB 64-bit
  // prefetchable one; Interrupt Disable set in Command.
  AddFunction(sys, "0000:00:03.0",
              Config({0x10b7, 0x9050, 0x0407, 0x020000, 0,
                      {{0x10, 0xfe000000}, {0x18, 0xe001}, {0x1c, 0xc000000c}, {0x20, 0}}}, 256),
              ResourceLine(0xfe000000, 0x4000, 0x40200) + ResourceLine(0, 0, 0) +
                  ResourceLine(0xe000, 0x20, 0x40101) + ResourceLine(0xc0000000, 0x100000, 0x14220c) +
                  ResourceLine(0, 0, 0) + ResourceLine(0, 0, 0) + ResourceLine(0, 0, 0));
  // A bridge with an empty resource file, so its windows come from its registers. 0x18 holds buses
  // 0, 2 and 2; 0x1c opens I/O 0xe000-0xffff, 0x2000 bytes; 0x20 opens memory
  // 0xfe100000-0xfe1fffff, 0x100000 bytes; 0x24 has its base above its limit, which closes the
  // prefetchable window.
  AddFunction(sys, "0000:00:1c.0",
              Config({0x8086, 0x244e, 0x0007, 0x060400, 1,
                      {{0x18, 0x00020200}, {0x1c, 0x0000f0e0}, {0x20, 0xfe10fe10}, {0x24, 0x0000fff0}}}, 256));
  AddFunction(sys, "0000:02:00.0", Config({0x9005, 0x00c0, 0x0003, 0x010000, 0, {{0x10, 0xd001}}}, 64),
              ResourceLine(0xd000, 0x100, 0x40101));
  AddFunction(sys, "0001:00:00.0", Config({0x1234, 0x0001, 0, 0x020000}, 64));
  // A name that is no function address must be passed over without a word: the exact comparison of
  // standard error below allows the note on domain 0001 and nothing else.
  WriteFile(sys / "not-a-function", "");

  Command imported = Ferrosim({"import", "--sysfs", sys.string()}, {"FERRO_PCI_IDS=" + (dir_ / "none").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "ferrosim: import: note: domain 0001 left out: a scenario has one PCI segment\n");
  const std::string& yaml = imported.out;
  // The unused BAR1 leaves no entry, and the 64-bit BAR that takes registers 3 and 4 is one entry.
  // Command 0x407 has Interrupt Disable, bit 10, set, and the mask 0x7ff covers bits 0 to 10.
  EXPECT_NE(yaml.find("      id: \"10b7:9050\"\n      class: \"020000\"\n      revision: 0x1\n"
                      "      command: 0x407\n      command_mask: 0x7ff\n"
                      "      bars: [mem 0x4000, io 0x20, prefetch64 0x100000]\n"),
            std::string::npos)
      << yaml;
  // The function at 0000:02:00.0 must be nested under the bridge whose secondary bus is 2, with
  // its address written relative to that bus.
  EXPECT_NE(yaml.find("      bridge:\n        primary: 0\n        secondary: 2\n        subordinate: 2\n"
                      "        io: 0x2000\n        mem: 0x100000\n        prefetch: 0x0\n        devices:\n"
                      "          - at: \"00.0\"\n            id: \"9005:00c0\""),
            std::string::npos)
      << yaml;
  EXPECT_EQ(yaml.find("A dump does not hold BAR sizes"), std::string::npos);
  WriteFile(dir_ / "imported.yaml", yaml);
  EXPECT_EQ(Ferrosim({"check", (dir_ / "imported.yaml").string()}).status, 0);
}

TEST_F(ToolTest, ThisMachinesOwnDevicesPlay) {
  const fs::path sys = "/sys/bus/pci/devices";
  std::error_code error;
  if (!fs::is_directory(sys, error) || fs::is_empty(sys, error)) {
    GTEST_SKIP() << sys << " lists no PCI devices here (a container?)";
  }
  const auto scenario = dir_ / "here.yaml";
  Command imported = Ferrosim({"import", "--sysfs", "-o", scenario.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const json report = Play(scenario);
  ASSERT_TRUE(report.contains("pci")) << ReadFile(scenario);
  EXPECT_EQ(report["exit"], "ok");
  // Every function of domain 0 on the root bus is in the machine that played.
  const std::string root = ReadFile(scenario).find("  bus: 0\n") != std::string::npos ? "00" : "";
  std::set<std::string> played;
  for (const json& entry : report["pci"]) played.insert(entry["bdf"]);
  for (const auto& entry : fs::directory_iterator(sys)) {
    const std::string name = entry.path().filename();
    if (!root.empty() && name.rfind("0000:" + root + ":", 0) == 0) {
      // Dropping the five characters "0000:" leaves the form the report uses, as in 00:1f.0.
      EXPECT_TRUE(played.count(name.substr(5))) << name;
    }
  }
}

TEST_F(ToolTest, ThisMachinesOwnLspciDumpPlays) {
  if (!HaveProgram("lspci")) GTEST_SKIP() << "lspci is not installed (scripts/setup.sh installs pciutils)";
  Command dump = Program({"lspci", "-xxx"});
  if (dump.status != 0 || dump.out.empty()) GTEST_SKIP() << "lspci finds no PCI devices here (a container?)";
  WriteFile(dir_ / "here.dump", dump.out);
  Command imported = Ferrosim({"import", (dir_ / "here.dump").string(), "-o", (dir_ / "here.yaml").string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const json report = Play(dir_ / "here.yaml");
  EXPECT_EQ(report.value("exit", ""), "ok") << ReadFile(dir_ / "here.yaml");
  // Every function of the dump's root bus is in the machine that played.
  std::set<std::string> played;
  for (const json& entry : report["pci"]) played.insert(entry["bdf"]);
  std::istringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    // A row of bytes at offset 0 also starts with "00:", so the dot and the space are checked too:
    // "00:1f.0 ISA" has them at 5 and 7, "00: 86 80" has a digit at 5.
    const bool heading = line.size() > 8 && line.rfind("00:", 0) == 0 && line[5] == '.' && line[7] == ' ';
    if (heading) {
      EXPECT_TRUE(played.count(line.substr(0, 7))) << line;
    }
  }
}

TEST_F(ToolTest, WhatIsNotADumpIsRefusedNamingTheLine) {
  const std::string row = "00: 86 80 90 71 00 00 00 00 00 00 00 06 00 00 00 00\n";
  // Gives count rows of 16 bytes, the first at offset from * 16, with the sample row's offset
  // replaced. rows(1, 2) is a single row at offset 32, which after rows(1) leaves a gap at 16.
  auto rows = [&](int count, int from = 0) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      char offset[8];
      std::snprintf(offset, sizeof offset, "%02x", (from + i) * 16);
      text += offset + row.substr(2);
    }
    return text;
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"hello\n", "d.txt: no function in it: expected the output of lspci -xxx"},
      {rows(4), "d.txt:1: bytes before any function's heading"},
      {"00:00.0 Host bridge: x\n" + rows(2), "d.txt:3: the function's bytes end at 32 (a dump of lspci -x, -xxx or -xxxx has at least 64)"},
      {"00:00.0 Host bridge: x\n" + rows(1) + rows(1, 2), "d.txt:3: bytes at offset 32 where 16 was next"},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "d.txt", c.text);
    // Run from inside the directory so that messages name plain d.txt and can be compared whole.
    // The directory and the program are passed as $0 and $1, quoted, so spaces in either path do
    // no harm.
    Command in_dir = Program({"sh", "-c", "cd \"$0\" && \"$1\" import d.txt", dir_.string(), FERROSIM_PATH});
    EXPECT_EQ(in_dir.status, 2) << c.text;
    EXPECT_EQ(in_dir.err, "ferrosim: import: " + c.message + "\n");
  }
  EXPECT_EQ(Ferrosim({"import"}).err, "ferrosim: import: needs a DUMP (the output of lspci -xxx) or --sysfs\n");
}

}  // namespace
}  // namespace ferro::sim::testing
