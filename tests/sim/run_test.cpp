// Whole scenarios played on the stand-in machine, in-process and through the ferrosim command.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

struct Played {
  RunRecord run;
  ReportJson report;
};

Played Play(std::string_view text) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "test.yaml");
  EXPECT_TRUE(loaded.messages.empty()) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  Played played;
  SimMachine machine(*loaded.scenario);
  Player player(*loaded.scenario, machine, /*irps=*/true);
  played.run = player.Play();
  played.report = BuildReport(played.run, machine);
  return played;
}

const ReportJson* DeviceWithBdf(const ReportJson& devices, const std::string& bdf) {
  for (const auto& device : devices) {
    if (device.contains("bdf") && device["bdf"] == bdf) return &device;
  }
  return nullptr;
}

std::vector<std::string> StackDrivers(const ReportJson& device) {
  std::vector<std::string> drivers;
  for (const auto& level : device["stack"]) {
    drivers.push_back(level["driver"].get<std::string>() + ":" + level["role"].get<std::string>());
  }
  return drivers;
}

TEST(SimRunTest, BuiltInMachineBootsWithTheFilterOnTheRootBusAndTakesACard) {
  Played played = Play(scenario::BuiltinScenarioText());
  ASSERT_EQ(played.run.end, RunEnd::Ok) << (played.run.bugcheck ? played.run.bugcheck->text : "");
  EXPECT_EQ(played.report["exit"], "ok");
  ASSERT_EQ(played.report["steps"].size(), 12u);

  // The root bus: the bus driver's PDO and FDO, the filter above them.
  const ReportJson& devices = played.report["devices"];
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(StackDrivers(devices[0]),
            (std::vector<std::string>{"pci:pdo", "pci:fdo", "ferrofilt:filter"}));

  // Adapters get the generic function driver above the bus driver's PDO; the hot-plug bridge is
  // the bus driver's own bus.
  const ReportJson* nic = DeviceWithBdf(devices, "00:02.0");
  ASSERT_NE(nic, nullptr);
  EXPECT_EQ(StackDrivers(*nic).front(), "pci:pdo");
  EXPECT_EQ(StackDrivers(*nic).back(), "adapter:fdo");
  const ReportJson* bridge = DeviceWithBdf(devices, "00:1e.0");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(StackDrivers(*bridge).front(), "pci:pdo");
  EXPECT_EQ(StackDrivers(*bridge).back(), "pci:fdo");
  EXPECT_NE(DeviceWithBdf(devices, "01:01.0"), nullptr);
  EXPECT_NE(DeviceWithBdf(devices, "01:02.0"), nullptr);

  // The card is there in the snapshot and gone after its removal.
  ASSERT_EQ(played.report["snapshots"].size(), 1u);
  EXPECT_NE(DeviceWithBdf(played.report["snapshots"][0]["devices"], "01:03.0"), nullptr);
  EXPECT_EQ(DeviceWithBdf(devices, "01:03.0"), nullptr);
  EXPECT_TRUE(played.report["bugchecks"].empty());
}

TEST(SimRunTest, AdapterWhoseResourcesDoNotFitStaysStoppedWithItsProblem) {
  // The bridge forwards 4 KiB of I/O; the adapter behind it, not decoding at power-on, wants 8.
  Played played = Play(R"(
name: too big
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge: {primary: 0, secondary: 1, subordinate: 1, io: 0x1000, mem: 0x100000, prefetch: 0}
      devices:
        - {at: "00.0", id: "10b7:9050", class: "020000", bars: [io 0x2000]}
events: [boot]
)");
  ASSERT_EQ(played.run.end, RunEnd::Ok);
  const ReportJson* adapter = DeviceWithBdf(played.report["devices"], "01:00.0");
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->value("problem", 0), 12);
  EXPECT_NE((*adapter)["state"], "started");
}

TEST(SimRunTest, OrderlyRemovalEjectsEveryFunctionOfTheCardTogether) {
  // Each function is queried, then removed, then the card is ejected: the enumerations that
  // follow find it gone, so nothing is surprise-removed and no filter is attached again.
  Played played = Play(R"(
name: two functions out
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge: {primary: 0, secondary: 1, subordinate: 1}
  slots:
    - {number: 5, bus: 1, device: 5}
install: {ferrofilt: true}
cards:
  dual:
    id: "8086:1010"
    class: "020000"
    bars: [mem 0x1000]
    functions:
      - {at: "1", id: "8086:1010", class: "020000", bars: [mem 0x1000]}
events:
  - boot
  - insert: {slot: 5, card: dual}
  - remove: {slot: 5}
)");
  ASSERT_EQ(played.run.end, RunEnd::Ok) << (played.run.bugcheck ? played.run.bugcheck->text : "");
  std::vector<std::string> removal;
  for (const auto& irp : played.report["irps"]) {
    if (irp["step"] != 2 || irp["major"] != "IRP_MJ_PNP") continue;
    const std::string minor = irp["minor"];
    if (minor == "IRP_MN_QUERY_DEVICE_RELATIONS" || minor == "IRP_MN_QUERY_REMOVE_DEVICE" ||
        minor == "IRP_MN_REMOVE_DEVICE" || minor == "IRP_MN_EJECT" ||
        minor == "IRP_MN_SURPRISE_REMOVAL") {
      if (removal.empty() || removal.back() != minor) removal.push_back(minor);
    }
  }
  EXPECT_EQ(removal, (std::vector<std::string>{"IRP_MN_QUERY_REMOVE_DEVICE", "IRP_MN_REMOVE_DEVICE",
                                               "IRP_MN_EJECT", "IRP_MN_QUERY_DEVICE_RELATIONS"}));
  int attached = 0, detached = 0;
  for (const auto& entry : played.report["system_log"]) {
    if (entry["step"] != 2) continue;
    attached += entry["code"] == "0x40000403";
    detached += entry["code"] == "0x40000404";
  }
  EXPECT_EQ(attached, 0);
  EXPECT_EQ(detached, 2);
  EXPECT_EQ(DeviceWithBdf(played.report["devices"], "01:05.0"), nullptr);
  EXPECT_EQ(DeviceWithBdf(played.report["devices"], "01:05.1"), nullptr);
}

// `requirement_lists` reaches the bus driver for bridges present at boot, behind a bridge and as
// a device's second function among them, and for a card's bridges, the one behind the card's own
// bridge too, before the bus driver first asks them for their requirements.
TEST(SimRunTest, BridgesAskForAsManyAlternativeListsAsTheScenarioSays) {
  Played played = Play(R"(
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      requirement_lists: 2
      bridge:
        primary: 0
        secondary: 1
        subordinate: 8
        devices:
          - at: "04.0"
            id: "8086:1229"
            class: "020000"
            functions:
              - {at: 1, id: "1011:0026", class: "060400", requirement_lists: 3, bridge: {primary: 1, secondary: 2, subordinate: 2}}
  slots: [{number: 3, bus: 1, device: 3}]
install: {ferrofilt: true}
cards:
  card:
    id: "1011:0026"
    class: "060400"
    bridge:
      devices:
        - {at: "00.0", id: "1011:0026", class: "060400", requirement_lists: 4, bridge: {}}
events: [boot, {insert: {slot: 3, card: card}}]
)");
  ASSERT_EQ(played.run.end, RunEnd::Ok);
  std::map<std::string, std::size_t> lists;
  for (const auto& entry : played.report["requirements"]) {
    if (!entry["before"].is_null()) lists[entry["device"]] = entry["before"]["alternatives"].size();
  }
  EXPECT_EQ(lists, (std::map<std::string, std::size_t>{
                       {"00:1e.0", 2}, {"01:04.1", 3}, {"01:03.0", 1}, {"03:00.0", 4}}));
}

// ---- Through the command --------------------------------------------------------------------

struct Command {
  int status = -1;
  std::string out;
};

// Runs ferrosim with the arguments; standard error joins standard output unless told otherwise.
// `environment` ("LC_ALL=C") is set for it, through env.
Command RunFerrosim(const std::string& args, bool with_stderr = true, const std::string& environment = "") {
  Command result;
  const std::string command = (environment.empty() ? "" : "env " + environment + " ") +
                              std::string(FERROSIM_PATH) + " " + args +
                              (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SimCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ferrosim-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SimCommandTest, SameScenarioGivesTheSameReportByteForByte) {
  const auto first = dir_ / "first.json", second = dir_ / "second.json";
  ASSERT_EQ(RunFerrosim("run --irps --quiet --json " + first.string()).status, 0);
  ASSERT_EQ(RunFerrosim("run --irps --quiet --json " + second.string()).status, 0);
  const std::string a = ReadFile(first), b = ReadFile(second);
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "the two reports differ";
}

// A quiet timeline on the terminal leaves the page whole: --quiet says what the timeline shows.
TEST_F(SimCommandTest, QuietLeavesThePageAsItIs) {
  const auto loud = dir_ / "loud.html", quiet = dir_ / "quiet.html";
  ASSERT_EQ(RunFerrosim("run --html " + loud.string()).status, 0);
  ASSERT_EQ(RunFerrosim("run --quiet --html " + quiet.string()).status, 0);
  const std::string a = ReadFile(loud), b = ReadFile(quiet);
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << "the quiet run's page differs (" << b.size() << " bytes against " << a.size() << ")";
}

TEST_F(SimCommandTest, WrongScenarioExitsWithTwoNamesTheProblemAndWritesNoReport) {
  const auto scenario = dir_ / "bad.yaml";
  std::ofstream(scenario) << "name: bad\nmachine:\n  bus: 300\nspeed: fast\n";
  const auto report = dir_ / "report.json";
  Command run = RunFerrosim("run " + scenario.string() + " --json " + report.string());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find(scenario.string() + ":3:8: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(scenario.string() + ":4:1: "), std::string::npos) << run.out;
  EXPECT_FALSE(std::filesystem::exists(report));

  EXPECT_EQ(RunFerrosim("check " + scenario.string()).status, 2);
  EXPECT_EQ(RunFerrosim("check " + (dir_ / "missing.yaml").string()).status, 2);
  EXPECT_EQ(RunFerrosim("frobnicate").status, 2);
}

TEST_F(SimCommandTest, AMachineThatCannotBeRunLeavesNoReportBehind) {
  // The scenario is valid, but the top of the address space, where the objects would go,
  // holds the process's stack.
  const auto scenario = dir_ / "high.yaml";
  std::ofstream(scenario) << "settings: {object_base: 0xfa000000}\nevents: [boot]\n";
  const auto report = dir_ / "report.json";
  Command run = RunFerrosim("run " + scenario.string() + " --json " + report.string());
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_NE(run.out.find(scenario.string() + ": the machine could not be run: cannot place the object arena at 0xfa000000"),
            std::string::npos)
      << run.out;
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"high.yaml"}) << "no report, and no part of one";
}

TEST_F(SimCommandTest, ScenarioFromStandardInput) {
  const auto scenario = dir_ / "piped.yaml";
  std::ofstream(scenario) << "name: piped in\nevents: [boot]\n";
  Command run = RunFerrosim("run - --quiet --json - < " + scenario.string(), /*with_stderr=*/false);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(nlohmann::json::parse(run.out)["scenario"], "piped in");
  Command bad = RunFerrosim("check - < /dev/null");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "<stdin>:1:1: the file is empty: a scenario is a mapping with at least one key\n");
}

TEST_F(SimCommandTest, JsonToStandardOutputIsOneObject) {
  Command run = RunFerrosim("run --quiet --json -", /*with_stderr=*/false);
  ASSERT_EQ(run.status, 0);
  auto report = nlohmann::json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(report.is_discarded()) << run.out.substr(0, 200);
  EXPECT_EQ(report["scenario"], "built-in machine");
}

TEST_F(SimCommandTest, LspciReadsTheReportsDumpBack) {
  if (std::system("command -v lspci >/dev/null 2>&1") != 0) GTEST_SKIP() << "lspci is not installed";
  const auto report_file = dir_ / "report.json";
  ASSERT_EQ(RunFerrosim("run --quiet --json " + report_file.string()).status, 0);
  auto report = nlohmann::json::parse(ReadFile(report_file));
  const auto dump = dir_ / "dump.txt";
  std::ofstream(dump) << report["lspci"].get<std::string>();

  FILE* pipe = popen(("lspci -F " + dump.string() + " -nn -vv 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);

  // The hot-plug bridge with its bus numbers, an adapter behind it with its identifiers, the
  // decoding the firmware left and what the filter programmed after the start.
  EXPECT_NE(text.find("00:1e.0 PCI bridge [0604]"), std::string::npos) << text;
  EXPECT_NE(text.find("Bus: primary=00, secondary=01, subordinate=08"), std::string::npos) << text;
  const auto adapter = text.find("01:01.0 Ethernet controller [0200]");
  ASSERT_NE(adapter, std::string::npos) << text;
  const std::string entry = text.substr(adapter, text.find("\n\n", adapter) - adapter);
  EXPECT_NE(entry.find("[8086:1229]"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Control: I/O+ Mem+ BusMaster+"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Latency: 144"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Cache Line Size: 32 bytes"), std::string::npos) << entry;
}

// The lines under the steps of a timeline (those indented by four), and the steps' titles.
struct TimelineLines {
  std::vector<std::string> steps, lines;
};
TimelineLines LinesOf(const std::string& timeline) {
  TimelineLines found;
  std::istringstream in(timeline);
  for (std::string line; std::getline(in, line) && line.rfind("Device tree", 0) != 0;) {
    if (line.rfind("[", 0) == 0) found.steps.push_back(line.substr(0, line.find(']') + 1));
    if (line.rfind("    ", 0) == 0) found.lines.push_back(line.substr(4));
  }
  return found;
}

TEST_F(SimCommandTest, TimelineKeepsOnlyTheKindsAndTheFunctionAsked) {
  // The card in slot 3 is 01:03.0: it is written to when it is added (step 1) and when it is
  // removed (step 11), and no other step names it.
  const Command card = RunFerrosim("run --only cfg --device 01:03.0", false);
  ASSERT_EQ(card.status, 0);
  const TimelineLines only_card = LinesOf(card.out);
  EXPECT_EQ(only_card.steps, (std::vector<std::string>{"[1]", "[11]"}));
  ASSERT_FALSE(only_card.lines.empty());
  for (const std::string& line : only_card.lines) {
    EXPECT_EQ(line.rfind("cfg      01:03.0 ", 0), 0u) << line;
  }
  EXPECT_NE(card.out.find("[only cfg; device 01:03.0]"), std::string::npos);
  EXPECT_NE(card.out.find("Pool still allocated"), std::string::npos) << "the summary is always printed";

  // Log lines name a device by its objects' addresses: the filter's attachment to the card's PDO
  // is the card's.
  const TimelineLines logs = LinesOf(RunFerrosim("run --only log,pnp --device 01:03.0", false).out);
  std::set<std::string> kinds;
  for (const std::string& line : logs.lines) kinds.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(kinds, (std::set<std::string>{"log", "pnp"}));
  EXPECT_NE(std::find_if(logs.lines.begin(), logs.lines.end(),
                         [](const std::string& line) { return line.find("attached to adapter PDO") != std::string::npos; }),
            logs.lines.end());
}

TEST_F(SimCommandTest, TimelineIsAsciiUnlessTheLocaleIsUtf8) {
  struct Case {
    const char* environment;
    bool utf8;
  };
  const Case cases[] = {
      {"LC_ALL=C.UTF-8", true},
      {"LC_ALL= LC_CTYPE= LANG=en_US.utf8", true},
      {"LC_ALL=C LANG=C.UTF-8", false},  // LC_ALL decides over LANG
      {"LC_ALL= LC_CTYPE=POSIX LANG=C.UTF-8", false},
      {"LC_ALL= LC_CTYPE= LANG=", false},  // the C locale
  };
  for (const Case& c : cases) {
    const Command run = RunFerrosim("run", false, c.environment);
    ASSERT_EQ(run.status, 0) << c.environment;
    const std::string& out = run.out;
    const bool any_beyond_ascii =
        std::any_of(out.begin(), out.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    EXPECT_EQ(any_beyond_ascii, c.utf8) << c.environment;
    // The same line either way, its arrow spelled for the character set.
    const std::string line = std::string("class    00:1e.0 8086:244e PCI-to-PCI bridge (DeviceFlags 0 ") +
                             (c.utf8 ? "→" : "->") + " 8)";
    EXPECT_NE(out.find(line), std::string::npos) << c.environment;
  }
}

TEST_F(SimCommandTest, ResourcesOfTheFilterArePrinted) {
  Command run = RunFerrosim("resources ferrofilt");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(RunFerrosim("resources nosuchdriver").status, 2);

  // Decoded: each message with its identifier and severity, the text on one line.
  Command decoded = RunFerrosim("resources ferrofilt --decode");
  EXPECT_EQ(decoded.status, 0) << decoded.out;
  EXPECT_NE(decoded.out.find("message table 1, language 0x0409: "), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("\n  0x40000403  informational  Ferro PCI hotplug filter attached to adapter PDO %2.\n"),
            std::string::npos)
      << decoded.out;
  EXPECT_NE(decoded.out.find("\n  0xc0000402  error          The adapter in slot %2 cannot be powered on"),
            std::string::npos)
      << decoded.out;
}

}  // namespace
}  // namespace ferro::sim
