// `ferrosim run --html`: the page opened in a real headless browser (Debian's chromium) loads
// without script errors, shows every step with its records, the pictures, the configuration
// spaces with what a step changed, and the operator's pop-up; and it fetches nothing.
#include <regex>

#include <nlohmann/json.hpp>

#include "render/timeline_text.h"
#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

using nlohmann::json;

// The scenario of the fixture, with the alert service installed and a slot fault, so that the
// operator sees a pop-up.
std::string ScenarioWithAPopup() {
  std::string text = kHotPlugScenario;
  text.replace(text.find("  slots:"), 0, "  hotplug_controller: true\n");
  text.replace(text.find("  ferrofilt: true\n"), 0, "  ferronote: true\n  ferrowatch: true\n");
  text += "  - notify: 0x93\n";
  return text;
}

struct Loaded {
  std::string dom;
  std::vector<std::string> console;  // what the page's scripts said, errors included
};

// The page after the browser has loaded it and run its script.
Loaded OpenInBrowser(const std::filesystem::path& dir, const std::filesystem::path& page,
                     const std::string& fragment = "") {
  Command browser = Program({"timeout", "120", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                             "--user-data-dir=" + (dir / "profile").string(), "--enable-logging=stderr", "--v=0",
                             "--dump-dom", "file://" + page.string() + fragment});
  EXPECT_EQ(browser.status, 0) << browser.err;
  Loaded loaded{browser.out, {}};
  std::istringstream log(browser.err);
  for (std::string line; std::getline(log, line);) {
    if (line.find(":CONSOLE") != std::string::npos) loaded.console.push_back(line);
  }
  return loaded;
}

class PageTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    WriteFile(dir_ / "s.yaml", ScenarioWithAPopup());
    Command run = Ferrosim({"run", (dir_ / "s.yaml").string(), "--quiet", "--json", (dir_ / "r.json").string(),
                            "--html", (dir_ / "page.html").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    report_ = json::parse(ReadFile(dir_ / "r.json"));
  }

  Loaded Open(const std::string& fragment = "") { return OpenInBrowser(dir_, dir_ / "page.html", fragment); }

  json report_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST_F(PageTest, LoadsWithoutScriptErrorsAndShowsEveryStepWithItsRecords) {
  const Loaded page = Open();
  EXPECT_TRUE(page.console.empty()) << page.console.front();
  ASSERT_NE(page.dom.find("data-ready=\"yes\""), std::string::npos) << "the page's script did not finish";

  ASSERT_EQ(report_["steps"].size(), 5u);
  for (const json& step : report_["steps"]) {
    const std::string id = "id=\"step-" + std::to_string(step["step"].get<int>()) + "\"";
    EXPECT_NE(page.dom.find(id), std::string::npos) << step["text"];
  }
  EXPECT_NE(page.dom.find("<h3>[2] insert: {slot: 3, card: scsi}</h3>"), std::string::npos);
  // The records as the timeline prints them, by kind; the problem (the adapter whose I/O does
  // not fit) marked.
  EXPECT_NE(page.dom.find("data-kind=\"class\"><span class=\"kind\">class</span><span class=\"text\">01:03.0 "
                          "9005:00c0 hot-added"),
            std::string::npos);
  EXPECT_GE(Count(page.dom, "class=\"record problem\""), 1u);
  // A picture at each snapshot and at the end, drawn into the page.
  EXPECT_EQ(Count(page.dom, "<svg"), report_["snapshots"].size() + 1);
  EXPECT_NE(page.dom.find("The machine at snapshot \"after\""), std::string::npos);
  // The pop-up as the operator saw it, in its step and among the pop-ups.
  ASSERT_EQ(report_["popups"].size(), 1u);
  EXPECT_EQ(Count(page.dom, "<div class=\"popup\" role=\"dialog\">"), 2u);
  EXPECT_NE(page.dom.find("has a power fault.\n\nRemove the adapter from the slot.</span>"), std::string::npos);
  EXPECT_NE(page.dom.find("<span class=\"icon error\">"), std::string::npos);
  EXPECT_NE(page.dom.find("still on the screen at the end"), std::string::npos);
}

TEST_F(PageTest, ConfigurationSpacesShowWhatTheChosenStepChanged) {
  // After the insertion: the card appeared and was programmed; the others were left alone.
  const Loaded page = Open("#config-2");
  EXPECT_TRUE(page.console.empty()) << page.console.front();
  const std::regex space("<div class=\"space\" data-key=\"[0-9]+\"><h4>([^<]*)</h4>");
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(page.dom.begin(), page.dom.end(), space); it != std::sregex_iterator(); ++it) {
    shown.push_back((*it)[1]);
  }
  ASSERT_EQ(shown.size(), 1u) << "only the function the step wrote";
  EXPECT_EQ(shown[0].rfind("01:03.0  9005:00c0", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find("(appeared in this step)"), std::string::npos);
  for (const char* changed : {"0x04 Command: 0xff (was 0x00)", "0x05 Command: 0x01 (was 0x00)", "0x0d Latency Timer: 0x90 (was 0x00)",
                              "0x0c Cache Line Size: 0x08 (was 0x00)"}) {
    EXPECT_NE(page.dom.find("class=\"header-byte changed\" title=\"" + std::string(changed) + "\""), std::string::npos)
        << changed;
  }
  // Assigning BAR0 wrote all four bytes; the upper two stayed as they were.
  EXPECT_NE(page.dom.find("title=\"0x12 BAR0: 0x00 (written, unchanged)\""), std::string::npos);
  EXPECT_EQ(Count(page.dom, "<td class=\"header-byte\""), 64u - Count(page.dom, "<td class=\"header-byte changed\"") -
                                                            Count(page.dom, "<td class=\"header-byte written\""));
}

TEST_F(PageTest, RecordsFilteredByText) {
  const Loaded page = Open("#filter=Latency%20Timer");
  EXPECT_TRUE(page.console.empty()) << page.console.front();
  // A record's text may run over several lines (a box as the operator sees it).
  const std::regex record("<li class=\"record( problem)?( hidden)?\" data-kind=\"[^\"]*\">([\\s\\S]*?)</li>");
  int shown = 0, hidden = 0;
  for (auto it = std::sregex_iterator(page.dom.begin(), page.dom.end(), record); it != std::sregex_iterator(); ++it) {
    const bool has = (*it)[3].str().find("Latency Timer") != std::string::npos;
    EXPECT_EQ((*it)[2].matched, !has) << (*it)[3];
    (has ? shown : hidden) += 1;
  }
  EXPECT_GT(shown, 0);
  EXPECT_GT(hidden, 0);
  EXPECT_NE(page.dom.find(std::to_string(shown) + " of " + std::to_string(shown + hidden) + " records shown"),
            std::string::npos);
  // A step none of whose records match is folded away.
  EXPECT_NE(page.dom.find("class=\"step hidden\" id=\"step-1\""), std::string::npos);
}

TEST_F(PageTest, NeedsNothingFromOutsideTheFile) {
  const std::string html = ReadFile(dir_ / "page.html");
  // Nothing is fetched: no attribute points anywhere but into the page, and the page's own
  // policy forbids the browser to load anything.
  const std::regex reference("(src|href|xlink:href)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[2].str().rfind("#", 0), 0u) << (*it)[0];
  }
  EXPECT_NE(html.find("content=\"default-src 'none';"), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
}

// Examples of the other kinds of run: a bridge card, sleep with two snapshots, slot faults on
// the alert driver.
TEST_F(ToolTest, PagesOfExamplesLoadInABrowserWithEveryStep) {
  if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  for (const char* example : {"07-bridge-card", "10-sleep-and-wake", "30-slot-faults"}) {
    SCOPED_TRACE(example);
    const auto page = dir_ / (std::string(example) + ".html");
    Command run = Ferrosim({"run", std::string(SOURCE_DIR) + "/examples/" + example + ".yaml", "--quiet", "--json",
                            (dir_ / "r.json").string(), "--html", page.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(ReadFile(dir_ / "r.json"));
    const Loaded loaded = OpenInBrowser(dir_, page);
    EXPECT_TRUE(loaded.console.empty()) << loaded.console.front();
    EXPECT_NE(loaded.dom.find("data-ready=\"yes\""), std::string::npos);
    for (const json& step : report["steps"]) {
      EXPECT_NE(loaded.dom.find("<h3>[" + std::to_string(step["step"].get<int>()) + "] "), std::string::npos)
          << step["text"];
    }
    EXPECT_EQ(Count(loaded.dom, "<svg"), report["snapshots"].size() + 1);
  }
}

TEST_F(ToolTest, APageGoesToStandardOutputOrAFileOrIsRefusedBeforeTheRun) {
  WriteFile(dir_ / "s.yaml", kHotPlugScenario);
  const std::string scenario = (dir_ / "s.yaml").string();
  Command piped = Ferrosim({"run", scenario, "--html", "-"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(piped.err.find("[2] insert: {slot: 3, card: scsi}"), std::string::npos) << "the timeline";

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", scenario, "--html", (dir_ / "missing" / "p.html").string()}, "ferrosim: run: cannot write the page to '"},
      {{"run", scenario, "--json", "-", "--html", "-"},
       "ferrosim: run: --json and --html cannot both go to standard output (-)"},
      {{"run", scenario, "--html"}, "ferrosim: run: --html needs a file name"},
  };
  for (const Case& c : cases) {
    Command run = Ferrosim(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "refused before the run";
  }
}

// The timeline read back: records and their continuation lines, a bug check's box as one
// record, and the problems --quiet kept.
TEST(TimelineText, ReadsStepsRecordsBoxesAndProblems) {
  const std::string full =
      "== m ==  2 steps, exit bugcheck\n"
      "\n"
      "[0] boot\n"
      "    pnp      00:00.0 started\n"
      "    log      first line\n"
      "             second line\n"
      "    pnp      00:01.0 not started: problem 12\n"
      "\n"
      "[1] insert: {slot: 3, card: nic}\n"
      "    +== BUG CHECK 0x000000c9 ==========\n"
      "    | text\n"
      "    +" + std::string(60, '=') + "\n"
      "\n"
      "Device tree (stacks from the bottom)\n"
      "  PCI root bus  started\n"
      "\n"
      "Pool still allocated\n"
      "  none\n";
  const std::string quiet =
      "== m ==  2 steps, exit bugcheck  [quiet]\n\n[0] boot\n    pnp      00:01.0 not started: problem 12\n";
  const TimelineText timeline = ReadTimeline(full, quiet);
  EXPECT_EQ(timeline.title, "== m ==  2 steps, exit bugcheck");
  ASSERT_EQ(timeline.steps.size(), 2u);
  const auto& boot = timeline.steps[0].records;
  ASSERT_EQ(boot.size(), 3u);
  EXPECT_EQ(boot[1].kind, "log");
  EXPECT_EQ(boot[1].text, "first line\nsecond line");
  EXPECT_FALSE(boot[0].problem);
  EXPECT_TRUE(boot[2].problem);
  EXPECT_EQ(timeline.steps[1].index, 1);
  ASSERT_EQ(timeline.steps[1].records.size(), 1u);
  EXPECT_EQ(timeline.steps[1].records[0].kind, "bugcheck");
  EXPECT_EQ(timeline.steps[1].records[0].text.rfind("+== BUG CHECK", 0), 0u);
  EXPECT_TRUE(timeline.steps[1].records[0].problem);
  EXPECT_EQ(timeline.summary, "Device tree (stacks from the bottom)\n  PCI root bus  started\n\n"
                              "Pool still allocated\n  none\n");
}

}  // namespace
}  // namespace ferro::sim::testing
