// The whole report of a small real machine: the kernel booted, the PCI hardware, the PCI bus
// driver and the adapter driver built in, and ferrofilt loaded when it was built.
#include "report/report.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/loader.h"
#include "kernel/system.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

// Looks for the module file at run time. The scenario and the tests of the filter both ask here,
// so they agree on whether it is installed.
bool FilterBuilt() { return std::filesystem::exists(kernel::ModulePath("ferrofilt")); }

// Two functions on bus 0, a bridge beside them and one card behind it in slot 1. The install line
// turns false when the filter is not built, so the other tests still have a machine to boot.
std::string ScenarioText() {
  return std::string(R"(name: report test
settings: {trace_level: 4, break_level: 1}
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "02.0"
      id: "8086:1229"
      class: "020000"
      command: 0x0007
      bars: [mem 0x1000, io 0x40]
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge:
        primary: 0
        secondary: 1
        subordinate: 4
        devices:
          - {at: "01.0", slot: 1, id: "10b7:9050", class: "020000", bars: [io 0x80]}
  slots:
    - {number: 1, bus: 1, device: 1}
install:
  ferrofilt: )") + (FilterBuilt() ? "true" : "false") + R"(
events:
  - boot
)";
}

// Boots the machine the way the player plays `boot`, keeping what the player keeps.
struct BootedRun {
  // The record and the texts drawn from it are kept after the machine itself is gone.
  RunRecord run;
  ReportJson report;
  std::string timeline;
  std::string quiet_timeline;
};

// Returns an empty result when the scenario does not load: EXPECT only records the failure, as
// ASSERT cannot be used in a function that returns a value.
BootedRun BootAndReport() {
  auto loaded = scenario::LoadScenarioText(ScenarioText(), "report-test.yaml");
  EXPECT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages.front());
  BootedRun result;
  if (!loaded) return result;
  SimMachine machine(*loaded.scenario);
  result.run.scenario = loaded.scenario->name.value;
  StepRecord& step = result.run.steps.emplace_back();
  step.index = 0;
  step.event = "boot";
  step.text = "boot";
  // Taken before power-on, so the step holds the configuration spaces as they were before any boot
  // write. Decoding the writes needs those old values.
  step.functions_before = machine.hardware().functions();
  kernel::SetStep(0);
  // Emptied just before power-on, so that the log copied after it holds the writes of this step
  // alone.
  machine.hardware().clear_write_log();
  machine.PowerOn();
  step.config_writes = machine.hardware().write_log();
  // The leading 0 is the step the snapshot belongs to, the same index as the boot step above.
  result.run.snapshots.push_back({0, "booted", PciJson(machine.hardware()), DevicesJson()});
  result.run.modules = machine.deliverables();
  // Needs both the finished record and the live machine, so it comes after the snapshot and the
  // modules are stored and before the machine goes out of scope.
  result.report = BuildReport(result.run, machine);
  std::ostringstream timeline, quiet;
  // The last argument selects the quiet form, which leaves out steps without problems.
  PrintTimeline(timeline, result.run, result.report, false);
  PrintTimeline(quiet, result.run, result.report, true);
  result.timeline = timeline.str();
  result.quiet_timeline = quiet.str();
  return result;
}

// Boots once for the whole suite. The tests share that result and only read it, so they can run in
// any order.
class ReportOfABootedMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { booted_ = new BootedRun(BootAndReport()); }
  static void TearDownTestSuite() { delete booted_; }
  // Const on purpose of use: looking up a key through it cannot add a null member, which would
  // upset the key order for the other tests. The key has to exist, though.
  static const ReportJson& report() { return booted_->report; }
  static BootedRun* booted_;
};
BootedRun* ReportOfABootedMachine::booted_ = nullptr;

// Compares the complete list of keys, so a new section, a missing one or a moved one fails here.
// Sections with nothing in them are still present.
TEST_F(ReportOfABootedMachine, KeysComeInTheirFixedOrder) {
  const std::vector<std::string> expected = {
      "scenario", "exit", "stopped_at_break", "steps", "system_log", "application_log",
      "debugger", "service_status", "control_results", "popups", "notifications",
      "device_events", "devices", "pci", "lspci", "requirements", "power", "io", "irps", "pool",
      "bugchecks", "findings", "resources", "snapshots", "pnp", "acpi"};
  std::vector<std::string> keys;
  for (auto it = report().begin(); it != report().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(report()["scenario"], "report test");
  EXPECT_EQ(report()["exit"], "ok");
  EXPECT_EQ(report()["stopped_at_break"], false);
  // Not asked for: the IRP trace stays empty.
  EXPECT_TRUE(report()["irps"].empty());
}

// Every entry of every list says during which step it happened or was read.
TEST_F(ReportOfABootedMachine, EveryListEntryHasItsStep) {
  // The lambda returns nothing, so its ASSERT ends the check of one list and the remaining lists
  // are still looked at. An empty list passes.
  auto check = [](const ReportJson& list, const std::string& where) {
    ASSERT_TRUE(list.is_array()) << where;
    for (const ReportJson& entry : list) {
      EXPECT_TRUE(entry.contains("step") && entry["step"].is_number_integer()) << where;
    }
  };
  for (const char* key : {"steps", "system_log", "notifications", "devices", "pci",
                          "requirements", "bugchecks", "findings", "resources", "snapshots"}) {
    check(report()[key], key);
  }
  // These lists sit one level down inside an object, so the loop over top-level keys does not
  // reach them.
  check(report()["debugger"]["lines"], "debugger.lines");
  check(report()["debugger"]["breaks"], "debugger.breaks");
  check(report()["power"]["requests"], "power.requests");
  check(report()["power"]["set_power_state"], "power.set_power_state");
  check(report()["pool"]["outstanding"], "pool.outstanding");
  check(report()["pnp"]["requests"], "pnp.requests");
}

TEST_F(ReportOfABootedMachine, DevicesAreTheTreeWithStacksFromTheBottom) {
  const ReportJson& devices = report()["devices"];
  ASSERT_GE(devices.size(), 5u);  // the root bus, three functions on it, one behind the bridge
  EXPECT_EQ(devices[0]["name"], "PCI root bus");
  // The root bus is not a PCI function and therefore has no bus address; the list of addresses
  // below starts with its first child.
  EXPECT_FALSE(devices[0].contains("bdf"));
  std::vector<std::string> bdfs;
  for (const ReportJson& device : devices) {
    if (device.contains("bdf")) bdfs.push_back(device["bdf"]);
    EXPECT_EQ(device["state"], "started") << device["name"];
    const ReportJson& stack = device["stack"];
    ASSERT_FALSE(stack.empty());
    // Index 0 is the bottom of the stack, and the bus driver's object is there for the root as
    // well as for the functions.
    EXPECT_EQ(stack[0]["role"], "pdo");
    EXPECT_EQ(stack[0]["driver"], "pci");
    for (const ReportJson& level : stack) {
      const std::string object = level["object"];
      // Objects are written as eight hex digits without a prefix. Other tests match them as text,
      // so the form has to be the same wherever an object is named.
      EXPECT_EQ(object.size(), 8u);
      EXPECT_EQ(object.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(object.substr(0, 2), "81");  // from the object base
    }
  }
  // Tree order: the bridge's child right after the bridge.
  EXPECT_EQ(bdfs, (std::vector<std::string>{"00:00.0", "00:02.0", "00:1e.0", "01:01.0"}));
}

TEST_F(ReportOfABootedMachine, FilterExtensionsByTheirFields) {
  if (!FilterBuilt()) GTEST_SKIP() << "ferrofilt is not built";
  const ReportJson& root = report()["devices"][0];
  // Stacks run from the bottom up, so the last level is the topmost driver.
  const ReportJson& top = root["stack"].back();
  ASSERT_EQ(top["driver"], "ferrofilt");
  EXPECT_EQ(top["role"], "filter");
  const ReportJson& bus = top["extension"];
  EXPECT_EQ(bus["Signature"], "HgpB");
  // The pointers in the extension must agree with the stack around it: itself at the top, the
  // bottom object as BusPdo, and the level at index 1 as the device below.
  EXPECT_EQ(bus["Self"], top["object"]);
  EXPECT_EQ(bus["BusPdo"], root["stack"][0]["object"]);
  EXPECT_EQ(bus["LowerDevice"], root["stack"][1]["object"]);
  EXPECT_EQ(bus["children"].size(), bus["ChildDeviceCount"].get<std::size_t>());
  // Each child in the list is a child filter in some stack, whose extension says HgpC and points
  // back at this bus filter.
  for (const ReportJson& child : bus["children"]) {
    // The child list names objects without saying where they are, so each is searched for in all
    // the stacks. One that is found nowhere fails after the loops.
    bool found = false;
    for (const ReportJson& device : report()["devices"]) {
      for (const ReportJson& level : device["stack"]) {
        if (level["object"] != child["object"]) continue;
        found = true;
        EXPECT_EQ(level["extension"]["Signature"], "HgpC");
        // A child filter's ChildPdo is the bottom of the stack it was found in, not that of the
        // root.
        EXPECT_EQ(level["extension"]["ChildPdo"], device["stack"][0]["object"]);
        EXPECT_TRUE(level["extension"]["DeviceFlags"]["names"].is_array());
      }
    }
    EXPECT_TRUE(found) << child;
  }
}

TEST_F(ReportOfABootedMachine, ConfigurationSpacesAndTheirDump) {
  const ReportJson& pci = report()["pci"];
  ASSERT_EQ(pci.size(), 4u);
  for (const ReportJson& function : pci) {
    const std::string config = function["config"];
    // 256 bytes at two digits each.
    EXPECT_EQ(config.size(), 512u);
    EXPECT_EQ(config.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(pci[1]["bdf"], "00:02.0");
  // Vendor and device are stored low byte first: 0x8086 becomes 86 80 and 0x1229 becomes 29 12.
  EXPECT_EQ(pci[1]["config"].get<std::string>().substr(0, 8), "86802912");  // 8086:1229
  // The fourth function is the card behind the bridge, the one the scenario puts in slot 1.
  EXPECT_EQ(pci[3]["slot"], 1);
  EXPECT_NE(report()["lspci"].get<std::string>().find("01:01.0"), std::string::npos);
  // The snapshot holds the same two views.
  const ReportJson& snapshot = report()["snapshots"][0];
  EXPECT_EQ(snapshot["label"], "booted");
  // Nothing touches the hardware between the snapshot and the report, so both must show the same
  // functions.
  EXPECT_EQ(snapshot["pci"], pci);
}

TEST_F(ReportOfABootedMachine, RecordsOfTheRunAreParsed) {
  for (const ReportJson& entry : report()["system_log"]) {
    const std::string code = entry["code"];
    EXPECT_EQ(code.substr(0, 2), "0x");
    const uint32_t value = std::stoul(code, nullptr, 16);
    static const char* const severities[] = {"success", "informational", "warning", "error"};
    // The top two bits of a status code are its severity, 0 to 3. For example 0xC0000001 shifted
    // right by 30 is 3, "error".
    EXPECT_EQ(entry["severity"], severities[value >> 30]);
  }
  for (const ReportJson& list : report()["requirements"]) {
    for (const char* side : {"before", "after"}) {
      // A side may be null when there was no list; one that is present must have been parsed to
      // its end, without an error.
      if (list[side].is_null()) continue;
      EXPECT_TRUE(list[side].contains("alternatives")) << list;
      EXPECT_FALSE(list[side].contains("error")) << list;
    }
  }
  for (const ReportJson& taken : report()["debugger"]["breaks"]) {
    EXPECT_EQ(taken["level"], 1);  // the break level the scenario set
  }
  if (FilterBuilt()) {
    ASSERT_EQ(report()["resources"].size(), 1u);
    EXPECT_EQ(report()["resources"][0]["module"], "ferrofilt");
  }
}

TEST_F(ReportOfABootedMachine, TimelineShowsTheStepAndTheSummary) {
  const std::string& text = booted_->timeline;
  // Searching backwards from position 0 can match only at the very start, so this says that the
  // text begins with the title.
  EXPECT_EQ(text.rfind("== report test ==", 0), 0u) << text;
  EXPECT_NE(text.find("\n[0] boot\n"), std::string::npos);
  EXPECT_NE(text.find("00:02.0 started"), std::string::npos);
  // The network adapter's BAR probe and its Command register as the bus driver left them.
  EXPECT_NE(text.find("00:02.0 by pci  BAR0 sized: reads 0xfffff000 (mem, 0x1000 bytes)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Device tree"), std::string::npos);
  EXPECT_NE(text.find("PCI hierarchy"), std::string::npos);
  EXPECT_NE(text.find("Pool still allocated"), std::string::npos);
  // Quiet: a run without problems shows no step, only the summary.
  const std::string& quiet = booted_->quiet_timeline;
  // The step is missing but the device tree must be there, so an empty text would not pass as
  // quiet.
  EXPECT_EQ(quiet.find("[0] boot"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("Device tree"), std::string::npos);
}

// The same scenario, played again on a fresh machine, gives the same report byte for byte.
TEST(Report, SameInputGivesTheSameReport) {
  // Both machines run one after the other in the same process, so anything the first leaves behind
  // that reaches the report would show as a difference, and so would an address or an order that
  // varies between runs.
  const BootedRun first = BootAndReport();
  const BootedRun second = BootAndReport();
  EXPECT_EQ(first.report.dump(2), second.report.dump(2));
  EXPECT_EQ(first.timeline, second.timeline);
}

}  // namespace
}  // namespace ferro::sim
