// The timeline of example scenarios played end to end: at trace level 0 too, it shows each
// classification, the fast back-to-back decision, the scan's bus numbers and sizing, its totals
// and the enlarged windows, all derived from what the run recorded rather than from the driver's
// own trace lines.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/loader.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

// A scenario played to its end: what the run recorded and the report made of it.
struct Played {
  RunRecord run;
  ReportJson report;
};

Played Play(const scenario::Scenario& scenario, bool irps) {
  SimMachine machine(scenario);
  Player player(scenario, machine, irps);
  Played played{player.Play(), {}};
  played.report = BuildReport(played.run, machine);
  return played;
}

std::string TimelineText(const Played& played, const TimelineOptions& options = {}) {
  std::ostringstream timeline;
  PrintTimeline(timeline, played.run, played.report, options);
  return timeline.str();
}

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
  return TimelineText(Play(*loaded.scenario, false));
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

// One printed line of a step: its kind and its text.
struct PrintedLine {
  std::string kind;
  std::string text;
};

// The lines printed under step `index` (the first line of each multi-line text).
std::vector<PrintedLine> StepLines(const std::string& timeline, int index) {
  std::vector<PrintedLine> lines;
  const std::string title = "\n[" + std::to_string(index) + "] ";
  std::size_t at = timeline.find(title);
  if (at == std::string::npos) return lines;
  at = timeline.find('\n', at + 1) + 1;
  while (at < timeline.size() && timeline.compare(at, 4, "    ") == 0) {
    const std::size_t end = timeline.find('\n', at);
    const std::string line = timeline.substr(at, end - at);
    at = end + 1;
    if (line.size() < 14 || line[4] == ' ') continue;  // a text's further line, or a frame
    const std::size_t kind_end = line.find(' ', 4);
    const std::size_t text_at = line.find_first_not_of(' ', kind_end);
    lines.push_back({line.substr(4, kind_end - 4), line.substr(text_at)});
  }
  return lines;
}

// Where the first line of `kind` containing `text` is among `lines`; -1 when none is.
int IndexOf(const std::vector<PrintedLine>& lines, const std::string& kind, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == kind && lines[i].text.find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

scenario::Scenario ExampleScenario(const std::string& example) {
  scenario::LoadResult loaded = scenario::LoadScenarioFile(std::string(EXAMPLES_DIR) + "/" + example + ".yaml");
  EXPECT_TRUE(loaded) << example;
  return loaded ? *loaded.scenario : scenario::Scenario{};
}

// With --irps, the IRPs, the debugger's lines and the log entries of a hot-add come in the order
// of their records' numbers: each line sits between its neighbours as the report numbers them.
TEST(TimelineOrder, IrpDebuggerAndLogLinesInterleaveAsTheirRecordsAreNumbered) {
  if (!std::filesystem::exists(kernel::ModulePath("ferrofilt"))) GTEST_SKIP() << "ferrofilt is not built";
  const Played played = Play(ExampleScenario("02-hot-add-fast-b2b-enabled"), true);
  constexpr int kInsertion = 2;
  std::vector<std::pair<uint64_t, std::string>> records;
  auto take = [&](const ReportJson& list, const char* kind) {
    for (const ReportJson& entry : list) {
      if (entry["step"] == kInsertion) records.emplace_back(entry["sequence"].get<uint64_t>(), kind);
    }
  };
  take(played.report["irps"], "irp");
  take(played.report["debugger"]["lines"], "dbg");
  take(played.report["system_log"], "log");
  std::sort(records.begin(), records.end());
  std::vector<std::string> expected;
  for (const auto& [sequence, kind] : records) expected.push_back(kind);

  TimelineOptions only;
  only.only = {"irp", "dbg", "log"};
  std::vector<std::string> printed;
  for (const PrintedLine& line : StepLines(TimelineText(played, only), kInsertion)) printed.push_back(line.kind);
  EXPECT_EQ(printed, expected);
  // Not one source after another: the kinds change many times over.
  std::size_t changes = 0;
  for (std::size_t i = 1; i < printed.size(); ++i) changes += printed[i] != printed[i - 1];
  EXPECT_GT(changes, 20u) << "only " << changes << " changes of kind";
}

// A hot-add as it happened: the filter's debugger lines among the writes it explains, the start
// before the bus driver programs the BARs, a decision and a classification right after the writes
// they are read from. (Source by source, every debugger line came first and every write after.)
TEST(TimelineOrder, AHotAddReadsInTheOrderItHappened) {
  if (!std::filesystem::exists(kernel::ModulePath("ferrofilt"))) GTEST_SKIP() << "ferrofilt is not built";
  const std::vector<PrintedLine> lines =
      StepLines(TimelineText(Play(ExampleScenario("02-hot-add-fast-b2b-enabled"), false)), 2);
  const int attached = IndexOf(lines, "log", "attached to adapter PDO");
  const int probe = IndexOf(lines, "cfg", "by ferrofilt  Command 0x0000 [-] → 0x03ff");
  const int cleared = IndexOf(lines, "cfg", "by ferrofilt  Command 0x03ff");
  const int says = IndexOf(lines, "dbg", "HotpProgramPCI - enable fast b2b");
  const int final_command = IndexOf(lines, "cfg", "by ferrofilt  Command 0x0000 [-] → 0x03fc");
  const int decision = IndexOf(lines, "fb2b", "01:03.0 enabled");
  const int started = IndexOf(lines, "pnp", "01:03.0 started");
  const int start_irp = IndexOf(lines, "dbg", "IRP_MN_START_DEVICE");
  const int bar0 = IndexOf(lines, "cfg", "by pci  BAR0 0x00000001 →");
  const int cache_line = IndexOf(lines, "cfg", "by ferrofilt  Cache Line Size");
  const int classified = IndexOf(lines, "class", "01:03.0 10b7:9050 hot-added, programmed");
  const std::vector<int> order = {attached, probe,     cleared, says,     final_command, decision,
                                  started,  start_irp, bar0,    cache_line, classified};
  for (int index : order) ASSERT_GE(index, 0);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(decision, final_command + 1);
  EXPECT_EQ(classified, cache_line + 1);
}

// The service's lines among the kernel's: its start reports, the device it opens, its running;
// a slot fault's notify, the device event the service heard of it and the box it showed.
TEST(TimelineOrder, TheServiceAnswersAfterWhatWokeIt) {
  if (!std::filesystem::exists(kernel::ModulePath("ferronote"))) GTEST_SKIP() << "ferronote is not built";
  scenario::LoadResult loaded = scenario::LoadScenarioText(std::string(scenario::BuiltinScenarioText()), "builtin");
  ASSERT_TRUE(loaded);
  const std::string timeline = TimelineText(Play(*loaded.scenario, false));
  const std::vector<PrintedLine> boot = StepLines(timeline, 0);
  const std::vector<int> starting = {IndexOf(boot, "pnp", "hotplug-controller started"),
                                     IndexOf(boot, "status", "SERVICE_START_PENDING, check-point 1"),
                                     IndexOf(boot, "io", "open ferrowatch"),
                                     IndexOf(boot, "status", "SERVICE_RUNNING")};
  for (int index : starting) ASSERT_GE(index, 0) << timeline;
  EXPECT_TRUE(std::is_sorted(starting.begin(), starting.end())) << timeline;

  const std::vector<PrintedLine> fault = StepLines(timeline, 3);
  const std::vector<int> heard = {IndexOf(fault, "firmware", "notify 0x83"), IndexOf(fault, "notify", "speed mismatch"),
                                  IndexOf(fault, "devevent", "DBT_CUSTOMEVENT"), IndexOf(fault, "box", "shown")};
  for (int index : heard) ASSERT_GE(index, 0) << timeline;
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << timeline;
}

// A run as `ferrosim run --quiet` plays it when no report is written: the machine keeping only the
// records a quiet report reads, the steps without their views, the report holding only what a
// quiet timeline prints. Its timeline must be the quiet timeline of the whole report, line for
// line: a problem the quiet report left out, or a line of another record placed differently,
// shows here.
class QuietReport : public testing::TestWithParam<std::string> {};

std::string QuietTimelineOf(const scenario::Scenario& scenario, ReportContent content) {
  SimMachine machine(scenario, RecordsRead(content));
  Player player(scenario, machine, false, content == ReportContent::Whole ? StepViews::Record : StepViews::Skip);
  Played played{player.Play(), {}};
  played.report = BuildReport(played.run, machine, content);
  return TimelineText(played, {.quiet = true});
}

TEST_P(QuietReport, PrintsTheQuietTimelineOfTheWholeReport) {
  if (!std::filesystem::exists(kernel::ModulePath("ferronote"))) GTEST_SKIP() << "the drivers are not built";
  scenario::LoadResult loaded =
      GetParam() == "builtin"
          ? scenario::LoadScenarioText(std::string(scenario::BuiltinScenarioText()), "builtin")
          : scenario::LoadScenarioFile(std::string(EXAMPLES_DIR) + "/" + GetParam() + ".yaml");
  ASSERT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages.front());
  EXPECT_EQ(QuietTimelineOf(*loaded.scenario, ReportContent::QuietTimeline),
            QuietTimelineOf(*loaded.scenario, ReportContent::Whole));
}

std::vector<std::string> ExampleNames() {
  std::vector<std::string> names = {"builtin"};
  for (const auto& file : std::filesystem::directory_iterator(EXAMPLES_DIR)) {
    if (file.path().extension() == ".yaml") names.push_back(file.path().stem().string());
  }
  std::sort(names.begin() + 1, names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryExample, QuietReport, testing::ValuesIn(ExampleNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ferro::sim
