// The timeline of example scenarios played end to end: at trace level 0 too, it shows each
// classification, the fast back-to-back decision, the scan's bus numbers and sizing, its totals
// and the enlarged windows, all derived from what the run recorded rather than from the driver's
// own trace lines.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/loader.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

// The timeline of a scenario, played with ferrofilt's trace level held at 0, with more events
// played after its own.
std::string TimelineOf(scenario::LoadResult loaded, const std::vector<scenario::Event>& more = {}) {
  EXPECT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages.front());
  if (!loaded) return "";
  loaded.scenario->settings.trace_level.value = 0;
  for (scenario::Event& event : loaded.scenario->events) {
    if (auto* set = std::get_if<scenario::SetEvent>(&event.kind)) set->trace_level.given = false;
  }
  loaded.scenario->events.insert(loaded.scenario->events.end(), more.begin(), more.end());
  SimMachine machine(*loaded.scenario);
  Player player(*loaded.scenario, machine, false);
  const RunRecord run = player.Play();
  const ReportJson report = BuildReport(run, machine);
  std::ostringstream timeline;
  PrintTimeline(timeline, run, report, false);
  return timeline.str();
}

std::string TimelineOf(const std::string& example, const std::vector<scenario::Event>& more = {}) {
  return TimelineOf(scenario::LoadScenarioFile(std::string(EXAMPLES_DIR) + "/" + example + ".yaml"), more);
}

TEST(TimelineOfExamples, ShowsClassificationDecisionScanAndWindows) {
  if (!std::filesystem::exists(kernel::ModulePath("ferrofilt"))) GTEST_SKIP() << "ferrofilt is not built";
  struct Case {
    const char* example;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"04-hot-add-fast-b2b-conflict",
       {"    class    01:03.0 1234:5678 hot-added, programmed (DeviceFlags 0 → 6)\n",
        "    fb2b     01:03.0 conflict: siblings cleared first (01:01.0, 01:02.0)\n"}},
      {"21-bridge-card-bridge-behind-bridge",
       {"    class    01:03.0 1011:0026 PCI-to-PCI bridge (DeviceFlags 0 → 8)\n",
        "    window   00:1e.0 list left as it came (bridge in service)\n",
        "    cfg      00:1e.0 by ferrofilt  bus numbers raised: subordinate 0x08 → 0x09\n",
        "    cfg      02:00.0 by ferrofilt  bus numbers assigned: primary 0x02, secondary 0x09, subordinate 0x09\n",
        "    cfg      09:04.0 by ferrofilt  BAR1 sized: reads 0xffe00004 (64-bit mem, 0x200000 bytes; BAR2 its upper "
        "half), not restored\n",
        "    cfg      02:00.0 by ferrofilt  bus numbers cleared: primary 0x02 → 0x00, secondary 0x09 → 0x00, "
        "subordinate 0x09 → 0x00\n",
        "    cfg      01:03.0 by ferrofilt  bus numbers restored: subordinate 0x09 → 0x08\n",
        "    scan     01:03.0 behind it: 2 functions sized, I/O 0x180, memory 0x200080 (largest "
        "0x200000), prefetchable 0x0 (largest 0x0), at most 1 bridge on a bus\n",
        "    window   01:03.0 I/O 0x1000 → 0x2000 (bridges 1 + pages 0 + 1, × 4 KiB)\n",
        "    window   01:03.0 memory 0x100000 → 0x400000 (total 0x200080 rounded up to the largest "
        "BAR 0x200000)\n",
        "    window   02:00.0 memory 0x100000 → 0x200000 (total 0x200000)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.example);
    const std::string timeline = TimelineOf(c.example);
    EXPECT_EQ(timeline.find("    dbg "), std::string::npos) << "trace level 0 prints no trace lines";
    for (const std::string& line : c.lines) EXPECT_NE(timeline.find(line), std::string::npos) << line << timeline;
  }
}

TEST(TimelineOfExamples, ABridgeGoneByTheEndIsStillDecodedAsABridge) {
  if (!std::filesystem::exists(kernel::ModulePath("ferrofilt"))) GTEST_SKIP() << "ferrofilt is not built";
  // The inner bridge, numbered during the insertion, is gone once the card is pulled: the
  // insertion's writes to it are still its bus numbers and windows, not BARs.
  scenario::SurpriseRemoveEvent pull;
  pull.slot.value = 3;
  const std::string timeline = TimelineOf("21-bridge-card-bridge-behind-bridge", {scenario::Event{pull, {}}});
  const std::string insertion = timeline.substr(0, timeline.find("surprise_remove"));
  for (const char* line : {
           "    cfg      02:00.0 by ferrofilt  bus numbers assigned: primary 0x02, secondary 0x09, subordinate 0x09\n",
           "    cfg      02:00.0 by pci  bus numbers assigned: primary 0x00 → 0x02, secondary 0x00 → 0x03, subordinate 0x00 → 0x08\n",
           "    cfg      02:00.0 by pci  I/O Base ← 0x10 [0x1000]\n"}) {
    EXPECT_NE(insertion.find(line), std::string::npos) << line << timeline;
  }
  for (const char* bar : {"02:00.0  BAR", "02:00.0 by pci  BAR", "02:00.0 by ferrofilt  BAR"}) {
    EXPECT_EQ(insertion.find(bar), std::string::npos) << bar << timeline;
  }
}

TEST(TimelineOfExamples, AScanWhoseTemporaryNumberWrappedFindsNothingBehindTheInnerBridge) {
  if (!std::filesystem::exists(kernel::ModulePath("ferrofilt"))) GTEST_SKIP() << "ferrofilt is not built";
  // The card's bridge keeps Subordinate Bus Number 255, so the inner bridge's temporary number
  // wraps to 0 and the card's scan counts the bridge without entering it. The adapter behind
  // the inner bridge is sized later, by the inner bridge's own scan, and only that one counts it.
  const char* text = R"(
name: a temporary bus number that wraps
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - {at: "1e.0", id: "8086:244e", class: "060400", command: 0x0007,
       bridge: {primary: 0, secondary: 1, subordinate: 0xff}}
  slots: [{number: 3, bus: 1, device: 3}]
install: {ferrofilt: true}
cards:
  card:
    id: "1011:0026"
    class: "060400"
    bridge:
      primary: 1
      secondary: 2
      subordinate: 0xff
      devices:
        - at: "00.0"
          id: "1011:0024"
          class: "060400"
          bridge:
            devices:
              - {at: "04.0", id: "9005:00c0", class: "010000", bars: [io 0x100, mem64 0x200000]}
events:
  - boot
  - insert: {slot: 3, card: card}
)";
  const std::string timeline = TimelineOf(scenario::LoadScenarioText(text, "wrap.yaml"));
  for (const char* line : {
           "    cfg      02:00.0 by ferrofilt  bus numbers assigned: primary 0x02, secondary 0x00, subordinate 0x00\n",
           "    scan     01:03.0 behind it: 0 functions sized, I/O 0x0, memory 0x0 (largest 0x0), prefetchable "
           "0x0 (largest 0x0), at most 1 bridge on a bus\n",
           "    window   01:03.0 memory 0x100000 unchanged (already large enough)\n",
           "    scan     02:00.0 behind it: 1 function sized, I/O 0x100, memory 0x200000 (largest 0x200000), "
           "prefetchable 0x0 (largest 0x0), at most 0 bridges on a bus\n"}) {
    EXPECT_NE(timeline.find(line), std::string::npos) << line << timeline;
  }
}

}  // namespace
}  // namespace ferro::sim
