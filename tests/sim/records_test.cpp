// The kernel's records of a run: a machine that keeps none stays the same size cycle after
// cycle, and a report finds every record it reads when the machine keeps what it reads.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernel/debugger.h"
#include "kernel/errorlog.h"
#include "kernel/iomgr.h"
#include "kernel/pnp.h"
#include "kernel/power.h"
#include "kernel/powermgr.h"
#include "kernel/system.h"
#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

// A card inserted and removed three times, with ferrofilt printing everything it traces; its
// objects placed where Valgrind leaves room, so that DRD can watch the PnP thread release nodes.
constexpr const char* kCycles = R"(name: cycles with traces
settings: {object_base: 0x41000000, trace_level: 5}
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge: {primary: 0, secondary: 1, subordinate: 8}
  slots:
    - {number: 1, bus: 1, device: 1}
install: {ferrofilt: true}
cards:
  nic: {id: "10b7:9050", class: "020000", status: 0x0280, bars: [io 0x80, mem 0x1000]}
events:
  - boot
  - insert: {slot: 1, card: nic}
  - remove: {slot: 1}
  - insert: {slot: 1, card: nic}
  - remove: {slot: 1}
  - insert: {slot: 1, card: nic}
  - remove: {slot: 1}
)";

// A card too large for its bridge's window, so that its node has a problem, removed after.
constexpr const char* kProblemThenRemoval = R"(name: problem then removal
settings: {object_base: 0x41000000}
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge: {primary: 0, secondary: 1, subordinate: 8}
  slots:
    - {number: 1, bus: 1, device: 1}
install: {ferrofilt: true}
cards:
  big: {id: "10b7:9050", class: "020000", status: 0x0280, bars: [mem 0x40000000]}
events:
  - boot
  - insert: {slot: 1, card: big}
  - remove: {slot: 1}
)";

scenario::Scenario Load(const char* text = kCycles) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "cycles.yaml");
  EXPECT_TRUE(loaded.messages.empty()) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  return *loaded.scenario;
}

// How many records of each kind the kernel holds now.
std::map<std::string, std::size_t> Held() {
  return {{"irps", kernel::IrpTrace().size()},
          {"pnp requests", kernel::pnp::Requests().size()},
          {"nodes", kernel::pnp::Nodes().size()},
          {"requirements", kernel::pnp::FilteredRequirements().size()},
          {"notifications", kernel::pnp::Notifications().size()},
          {"system log", kernel::SystemLog().size()},
          {"transcript", kernel::Transcript().size()},
          {"power requests", kernel::power::Requests().size()},
          {"power state calls", kernel::PowerStateCalls().size()}};
}

TEST(KernelRecords, AMachineThatKeepsNoneHoldsTheSameAfterEveryCycle) {
  const scenario::Scenario scenario = Load();
  SimMachine machine(scenario, kernel::records::None);
  Player player(scenario, machine, false);
  ASSERT_EQ(player.PlayUnrecorded(scenario.events[0]), "");
  auto cycle = [&] {
    for (std::size_t event = 1; event <= 2; ++event) {
      ASSERT_EQ(player.PlayUnrecorded(scenario.events[event]), "");
    }
  };
  cycle();
  const auto after_one = Held();
  const std::size_t sent = kernel::pnp::RequestCount();
  for (int i = 0; i < 4; ++i) cycle();
  EXPECT_EQ(Held(), after_one);
  // The machine did the work: requests went out, and a card inserted again is started again.
  EXPECT_GT(kernel::pnp::RequestCount(), sent);
  const std::size_t live = kernel::pnp::TreeOrder().size();
  ASSERT_EQ(player.PlayUnrecorded(scenario.events[1]), "");
  EXPECT_EQ(kernel::pnp::TreeOrder().size(), live + 1);
  EXPECT_EQ(kernel::pnp::Node(kernel::pnp::TreeOrder().back())->state, kernel::pnp::NodeState::Started);
  EXPECT_EQ(after_one.at("irps"), 0u);
  EXPECT_EQ(after_one.at("pnp requests"), 0u);
  EXPECT_LE(after_one.at("transcript"), 1u);
}

// The report each content builds, on a machine keeping `records`.
ReportJson Report(const scenario::Scenario& scenario, uint32_t records, ReportContent content) {
  SimMachine machine(scenario, records);
  Player player(scenario, machine, /*irps=*/true,
                content == ReportContent::Whole ? StepViews::Record : StepViews::Skip);
  const RunRecord run = player.Play();
  return BuildReport(run, machine, content);
}

TEST(KernelRecords, AReportKeepingOnlyWhatItReadsIsTheSameAsOneKeepingEverything) {
  for (const char* text : {kCycles, kProblemThenRemoval}) {
    const scenario::Scenario played = Load(text);
    for (ReportContent content : {ReportContent::Whole, ReportContent::QuietTimeline}) {
      SCOPED_TRACE(played.name.value + (content == ReportContent::Whole ? ", whole" : ", quiet"));
      const ReportJson everything = Report(played, kernel::records::All, content);
      const ReportJson read = Report(played, RecordsRead(content), content);
      ASSERT_EQ(read.size(), everything.size());
      for (const auto& [key, value] : everything.items()) {
        EXPECT_TRUE(read[key] == value) << "the report's " << key << " differs";
      }
      // The problem names the card's node, deleted since.
      if (text == kProblemThenRemoval) {
        ASSERT_EQ(read["pnp"]["problems"].size(), 1u);
        EXPECT_EQ(read["pnp"]["problems"][0]["device"], "01:01.0");
      }
    }
  }
  const scenario::Scenario scenario = Load();
  // A whole report has the records a quiet one does without, from every cycle, and every
  // removal's requests name the card's node, deleted since.
  const ReportJson whole = Report(scenario, RecordsRead(ReportContent::Whole), ReportContent::Whole);
  std::map<int, int> naming_card;
  for (const ReportJson& request : whole["pnp"]["requests"]) {
    ASSERT_TRUE(request["device"].is_string()) << request.dump();
    if (request["minor"] == "IRP_MN_REMOVE_DEVICE") ++naming_card[request["step"].get<int>()];
  }
  EXPECT_EQ(naming_card.size(), 3u);
  EXPECT_EQ(whole["system_log"].size(), 2u + 2 * 3) << "two at boot, two a cycle";
  std::map<int, int> irps, lines, lists;
  for (const ReportJson& irp : whole["irps"]) ++irps[irp["step"].get<int>()];
  for (const ReportJson& line : whole["debugger"]["lines"]) ++lines[line["step"].get<int>()];
  for (const ReportJson& list : whole["requirements"]) ++lists[list["step"].get<int>()];
  for (int step = 1; step <= 6; ++step) {
    EXPECT_GT(irps[step], 0) << "step " << step;
    if (step % 2 == 1) {
      EXPECT_GT(lines[step], 0) << "insertion at step " << step;
      EXPECT_GT(lists[step], 0) << "insertion at step " << step;
    }
  }
}

}  // namespace
}  // namespace ferro::sim
