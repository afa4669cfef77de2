// Faults armed from a scenario: whose calls they hit, when they are armed, and what the report
// says of each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

// The built-in machine with one slot and a card, the given fault armed before anything else.
std::string WithFault(const std::string& fail, const std::string& more_events = "") {
  return R"(name: fault
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge:
        primary: 0
        secondary: 1
        subordinate: 1
        devices:
          - {at: "01.0", slot: 1, id: "8086:1229", class: "020000", command: 0x0007,
             bars: [mem 0x1000, io 0x40]}
  slots:
    - {number: 3, bus: 1, device: 3}
install: {ferrofilt: true}
cards:
  nic: {id: "10b7:9050", class: "020000", status: 0x0280, bars: [io 0x80, mem 0x80]}
events:
  - fail: )" + fail + R"(
  - boot
  - insert: {slot: 3, card: nic}
)" + more_events;
}

ReportJson Play(const std::string& text) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "test.yaml");
  EXPECT_TRUE(loaded.messages.empty()) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  SimMachine machine(*loaded.scenario);
  Player player(*loaded.scenario, machine, /*irps=*/true);
  RunRecord run = player.Play();
  return BuildReport(run, machine);
}

struct Fired {
  int step;
  std::string driver;
};

std::vector<Fired> FiredOf(const ReportJson& report) {
  std::vector<Fired> fired;
  const ReportJson& faults = report["pool"]["injected_failures"];
  EXPECT_EQ(faults.size(), 1u);
  for (const ReportJson& hit : faults.at(0)["fired"]) {
    fired.push_back({hit["step"].get<int>(), hit["driver"].get<std::string>()});
  }
  return fired;
}

// `driver` limits every kind to that driver's own calls, the built-in drivers included; a fault
// armed ahead of boot reaches DriverEntry and the first enumeration.
TEST(SimFaultsTest, DriverScopesEveryKindAndBuiltInDriversAreAttributed) {
  struct Case {
    const char* fail;
    int step;  // where the one failure happens
    const char* driver;
  } cases[] = {
      {"{what: pool, driver: pci}", 1, "pci"},
      {"{what: pool, driver: ferrofilt}", 1, "ferrofilt"},
      {"{what: create_device, driver: ferrofilt}", 1, "ferrofilt"},
      {"{what: create_device, driver: pci}", 1, "pci"},
      {"{what: attach, driver: adapter}", 1, "adapter"},
      {"{what: irp, driver: ferrofilt}", 1, "ferrofilt"},
      {"{what: interface, driver: ferrofilt}", 1, "ferrofilt"},
      {"{what: reads, driver: pci}", 1, "pci"},
      {"{what: reads, driver: ferrofilt}", 1, "ferrofilt"},
      {"{what: writes, driver: ferrofilt, device: \"01:03.0\"}", 2, "ferrofilt"},
      {"{what: errorlog, driver: ferrofilt, after: 3}", 2, "ferrofilt"},
      {"{what: irp, driver: ferrofilt, major: pnp, minor: query_interface}", 1, "ferrofilt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    const ReportJson report = Play(WithFault(c.fail));
    const std::vector<Fired> fired = FiredOf(report);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].step, c.step);
    EXPECT_EQ(fired[0].driver, c.driver);
    EXPECT_EQ(report["pool"]["injected_count"], 1);
  }
}

// A fault for another driver's calls never fires, and the report says so.
TEST(SimFaultsTest, AFaultNoCallMatchesIsReportedAsNeverFired) {
  const ReportJson report = Play(WithFault("{what: create_device, driver: ferronote}"));
  EXPECT_TRUE(FiredOf(report).empty());
  EXPECT_EQ(report["pool"]["injected_count"], 0);
  EXPECT_EQ(report["exit"], "ok");
}

// A read fault for an address nothing answers at yet is resolved as each cycle is made: it fires
// on the card inserted there later, and only on the byte range named.
TEST(SimFaultsTest, ReadFaultForACardNotYetInsertedFiresDuringTheHotAdd) {
  const ReportJson report =
      Play(WithFault("{what: reads, driver: ferrofilt, device: \"01:03.0\", registers: [0x04, 0x05]}"));
  const std::vector<Fired> fired = FiredOf(report);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].step, 2);
  EXPECT_EQ(fired[0].driver, "ferrofilt");
}

// Who made each write: the bus driver sizes and places the BARs, ferrofilt probes the Command
// register of the hot-added card.
TEST(SimFaultsTest, EveryConfigurationWriteNamesWhoMadeIt) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(
      WithFault("{what: pool, tag: none}"), "test.yaml");
  ASSERT_TRUE(loaded.scenario);
  SimMachine machine(*loaded.scenario);
  Player player(*loaded.scenario, machine, false);
  RunRecord run = player.Play();
  ASSERT_EQ(run.steps.size(), 3u);
  std::vector<std::string> command_writers, bar_writers;
  for (const pcihw::WriteRecord& write : run.steps[2].config_writes) {
    if (write.bus != 1 || write.device != 3) continue;
    if (write.offset == 0x04) command_writers.push_back(write.by);
    if (write.offset == 0x10) bar_writers.push_back(write.by);
  }
  ASSERT_FALSE(command_writers.empty());
  EXPECT_EQ(command_writers.front(), "ferrofilt");
  ASSERT_FALSE(bar_writers.empty());
  for (const std::string& by : bar_writers) EXPECT_EQ(by, "pci");
  // The records of a step are numbered in the order they were made.
  for (std::size_t i = 1; i < run.steps[2].config_writes.size(); ++i) {
    EXPECT_LT(run.steps[2].config_writes[i - 1].sequence, run.steps[2].config_writes[i].sequence);
  }
}

}  // namespace
}  // namespace ferro::sim
