// The report's documentation shows real output: each JSON excerpt is found in the report of the
// scenario it names, each timeline excerpt in the timeline of its run, line by line in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "doc_blocks.h"
#include "excerpt_match.h"

namespace ferro::docs {
namespace {

// The pages whose excerpts come from real runs.
const char* const kPages[] = {"docs/report.md", "docs/first-scenario.md"};

// Opened in binary mode so the text arrives byte for byte, line ends included: the walk-through's
// YAML is compared with its file by plain equality. A file that cannot be opened throws, which
// fails the test that asked for it, while an empty file gives "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A block with the page it is on.
struct PageBlock : DocBlock {
  // The path as listed in kPages, relative to the source root. It begins each failure message and
  // is what the walk-through test selects its blocks by.
  std::string page;
};

// Blocks keep the order of kPages and, within a page, the order ReadBlocks gives. The pages are
// read afresh on each call, and a page that cannot be read throws instead of yielding no blocks.
std::vector<PageBlock> PageBlocks() {
  std::vector<PageBlock> blocks;
  for (const char* page : kPages) {
    for (DocBlock& block : ReadBlocks(ReadFile(std::string(FERRO_SOURCE_DIR) + "/" + page))) {
      // PageBlock is an aggregate, so the braces fill the DocBlock base first and `page` second.
      // The base is moved because the list it comes from is used only by this loop.
      blocks.push_back({std::move(block), page});
    }
  }
  return blocks;
}

// `line` is that of the opening fence, counted from 1, so the result reads like
// "docs/report.md:4".
std::string Where(const PageBlock& block) { return block.page + ":" + std::to_string(block.line); }

// popen hands the command to a shell; inside single quotes spaces and `$` are plain text. The text
// must hold no single quote itself, as that would end the quoting.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// `ferrosim run` on a scenario ("builtin": none given), with more options; what it printed.
std::string Run(const std::string& scenario, const std::vector<std::string>& options) {
  // With the scenario examples/x.yaml and the option --irps this builds 'FERROSIM_PATH' run
  // 'FERRO_SOURCE_DIR/examples/x.yaml' '--irps', the two macros replaced by their values.
  // Anchoring the scenario at the source root keeps the result independent of the directory the
  // tests run in.
  std::string command = Quoted(FERROSIM_PATH) + " run";
  if (scenario != "builtin") command += " " + Quoted(std::string(FERRO_SOURCE_DIR) + "/" + scenario);
  for (const std::string& option : options) command += " " + Quoted(option);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string output;
  char buffer[4096];
  // fread may return less than a full buffer, so exactly `got` bytes are appended; 0 means the end
  // of the output. Only standard output comes through the pipe.
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  // pclose waits for the program to end, so a file it was asked to write is there when Report goes
  // on to read it.
  pclose(pipe);
  return output;
}

// Each scenario is played once per test: its report (with the requests traced, which adds
// `irps` and changes nothing else) and its timeline for each set of options.
class Runs {
 public:
  // The reference stays good while further scenarios are added, since std::map does not move its
  // elements, but it must not outlive this Runs.
  const Json& Report(const std::string& scenario) {
    auto found = reports_.find(scenario);
    if (found != reports_.end()) return found->second;
    // The process id keeps test processes running side by side apart, and the count of reports
    // held so far tells the scenarios of one Runs apart: process 4242 writes
    // docs_tests_4242_0.json first, then docs_tests_4242_1.json.
    const auto file = std::filesystem::temp_directory_path() /
                      ("docs_tests_" + std::to_string(getpid()) + "_" + std::to_string(reports_.size()) + ".json");
    Run(scenario, {"--irps", "--json", file.string()});
    // Json is the ordered kind, so the keys stay in the order the program wrote them. Mismatch
    // depends on that to notice an excerpt whose keys are out of order.
    Json report = Json::parse(ReadFile(file.string()));
    std::filesystem::remove(file);
    return reports_.emplace(scenario, std::move(report)).first->second;
  }

  // The flags are part of the key, in the order given, so examples/x.yaml with and without --irps
  // are two runs. The returned reference is as lasting as the one from Report.
  const std::vector<std::string>& Timeline(const std::string& scenario, const std::vector<std::string>& flags) {
    std::string key = scenario;
    for (const std::string& flag : flags) key += " " + flag;
    auto found = timelines_.find(key);
    if (found != timelines_.end()) return found->second;
    std::vector<std::string> lines;
    std::istringstream in(Run(scenario, flags));
    // getline drops the "\n" but would leave a "\r" before it; WithoutTrailingSpace removes that
    // when lines are compared.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return timelines_.emplace(key, std::move(lines)).first->second;
  }

 private:
  std::map<std::string, Json> reports_;
  std::map<std::string, std::vector<std::string>> timelines_;
};

// Applied to both sides of a timeline comparison, so blanks at a line's end cannot cause a
// difference. Leading spaces and tabs count: "  a \r" becomes "  a".
std::string WithoutTrailingSpace(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(ReportPage, EveryJsonExcerptReadsAndNamesWhereItComesFrom) {
  int excerpts = 0;
  for (const PageBlock& block : PageBlocks()) {
    std::optional<ExcerptSource> source;
    try {
      // An ordinary note gives no source, while a `from:` comment that is malformed throws. The
      // throw is reported here and the loop goes on, so one run lists the faults of all blocks.
      // The two tests that follow skip such blocks silently and rely on this one to name them.
      source = ParseMarker(block.marker);
    } catch (const std::invalid_argument& bad) {
      ADD_FAILURE() << Where(block) << ": " << bad.what();
      continue;
    }
    if (block.info == "json") {
      ++excerpts;
      // An expectation, not an assertion: an excerpt without its comment is still read below, so
      // both problems show at once. `source &&` comes first because there may be nothing to look
      // into.
      EXPECT_TRUE(source && source->kind == ExcerptSource::Kind::Report)
          << Where(block) << ": a JSON excerpt needs <!-- from: SCENARIO --> right before it";
      try {
        ParseExcerpt(Joined(block.lines));
      } catch (const ExcerptError& error) {
        ADD_FAILURE() << block.page << ":" << block.line + 1 + error.line << ": not JSON: " << error.what;
      }
    } else if (source) {
      EXPECT_EQ(source->kind, ExcerptSource::Kind::Timeline)
          << Where(block) << ": a `from:` comment belongs before a ```json block";
      EXPECT_EQ(block.info, "") << Where(block) << ": a timeline excerpt is a plain block";
    }
  }
  // Without this the test would pass on pages where no block was recognized.
  EXPECT_GT(excerpts, 0) << "no JSON excerpt found: the page was not read";
}

TEST(ReportPage, JsonExcerptsAreFoundInTheReportsTheyName) {
  // Shared by all blocks, so a scenario that several excerpts name is played once.
  Runs runs;
  for (const PageBlock& block : PageBlocks()) {
    if (block.info != "json") continue;
    std::optional<ExcerptSource> source;
    Json excerpt;
    try {
      source = ParseMarker(block.marker);
      excerpt = ParseExcerpt(Joined(block.lines));
    } catch (...) {
      continue;  // reported by the test above
    }
    if (!source || source->kind != ExcerptSource::Kind::Report) continue;
    SCOPED_TRACE(Where(block) + " (from " + source->scenario + ")");
    const Json& report = runs.Report(source->scenario);
    // Without a path the excerpt is held against the top of the report. With one, such as "steps",
    // a single matching entry is enough, and a path that reaches nothing counts as a mismatch, so
    // a misspelled path fails.
    const std::optional<std::string> difference =
        source->path.empty() ? Mismatch(excerpt, report)
                             : MismatchWithAny(excerpt, EntriesAt(report, source->path));
    EXPECT_FALSE(difference.has_value())
        << Where(block) << (source->path.empty() ? "" : " (an entry of " + source->path + ")") << ": "
        << difference.value_or("");
  }
}

TEST(ReportPage, TimelineExcerptsAppearInTheirRunsInOrder) {
  Runs runs;
  int excerpts = 0;
  for (const PageBlock& block : PageBlocks()) {
    std::optional<ExcerptSource> source;
    try {
      source = ParseMarker(block.marker);
    } catch (...) {
      continue;
    }
    if (!source || source->kind != ExcerptSource::Kind::Timeline) continue;
    ++excerpts;
    const std::vector<std::string>& printed = runs.Timeline(source->scenario, source->flags);
    // Index of the first printed line still open to a match. If the run prints X, A, B, C and the
    // excerpt shows A, "...", C, then A is found at 1, `next` becomes 2, and C is found at 3.
    std::size_t next = 0;  // the excerpt's lines come in the order the run printed them
    for (std::size_t i = 0; i < block.lines.size(); ++i) {
      const std::string wanted = WithoutTrailingSpace(block.lines[i]);
      // A line of only "...", indented or not, stands for lines left out and is not looked up. The
      // npos test must come first, since substr would throw on a blank line; blank lines are
      // looked up like others.
      if (wanted.find_first_not_of(' ') != std::string::npos && wanted.substr(wanted.find_first_not_of(' ')) == "...") {
        continue;
      }
      // Taking the earliest match is enough: it leaves the most printed lines for the rest of the
      // excerpt.
      std::size_t at = next;
      while (at < printed.size() && WithoutTrailingSpace(printed[at]) != wanted) ++at;
      if (at == printed.size()) {
        ADD_FAILURE() << block.page << ":" << block.line + 1 + static_cast<int>(i) << ": not printed by "
                      << source->scenario << (next > 0 ? " after the excerpt's previous line" : "")
                      << ":\n" << wanted;
        // Once a line is missing there is no position to search on from, so each block reports its
        // first missing line only.
        break;
      }
      // Steps past the matched line, so a line the excerpt shows twice must have been printed
      // twice.
      next = at + 1;
    }
  }
  EXPECT_GT(excerpts, 0) << "no timeline excerpt found";
}

// The walk-through shows its scenario file whole, and what `check` says of it.
TEST(FirstScenarioPage, ShowsTheExampleAsItIsAndWhatCheckSays) {
  const std::string example = "docs/examples/first-scenario.yaml";
  int yaml = 0, checks = 0;
  for (const PageBlock& block : PageBlocks()) {
    if (block.page != "docs/first-scenario.md") continue;
    if (block.info == "yaml") {
      ++yaml;
      EXPECT_EQ(Joined(block.lines), ReadFile(std::string(FERRO_SOURCE_DIR) + "/" + example))
          << Where(block) << ": not the text of " << example;
    } else if (!block.lines.empty() && block.lines[0] == "$ ferrosim check " + example) {
      ++checks;
      // Run from the source root so that the program gets the very relative path the page shows.
      // If the cd fails, && makes the whole command fail, which the check of pclose notices.
      const std::string command = "cd " + Quoted(FERRO_SOURCE_DIR) + " && " + Quoted(FERROSIM_PATH) + " check " + example;
      FILE* pipe = popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      std::string printed;
      char buffer[512];
      for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, got);
      // The status is 0 only if the command exited with 0; it can be asked for only after the
      // output has been read.
      EXPECT_EQ(pclose(pipe), 0);
      // The first line is the command itself, known to exist from the condition above; the rest
      // must be exactly what was printed.
      EXPECT_EQ(Joined({block.lines.begin() + 1, block.lines.end()}), printed) << Where(block);
    }
  }
  // Exactly one of each: a missing block would otherwise leave its comparison undone without any
  // failure.
  EXPECT_EQ(yaml, 1);
  EXPECT_EQ(checks, 1);
}

// The comparison itself: what counts as showing what the report says.
TEST(ExcerptMatch, AcceptsWhatTheReportShowsAndNothingElse) {
  const Json real = Json::parse(R"({"step": 1, "code": "0x40000403", "packet": "0000000001002800ff",
      "strings": ["a", "b", "c"], "inner": {"x": 1, "y": [1, 2]}, "flag": false, "none": null})");
  const struct {
    const char* excerpt;
    bool matches;
  } cases[] = {
      {R"("step": 1, "code": "0x40000403")", true},
      {R"("packet": "00000000...")", true},                   // a hex string cut with "..."
      {R"("packet": "...")", true},
      {R"("packet": "0000000001002800ff")", true},
      {R"("packet": "0000000001002800")", false},             // cut without saying so
      {R"("packet": "00000001...")", false},                  // a different start
      {R"("code": "0x400004031...")", false},                 // runs past the real string
      {R"("strings": ["a", "b"])", true},                     // a list cut to its first entries
      {R"("strings": ["b"])", false},                         // not its first entries
      {R"("strings": ["a", "b", "c", "d"])", false},
      {R"("strings": [])", true},
      {R"("inner": {"y": [1]})", true},                       // keys left out of an inner object
      {R"("inner": {"x": 2})", false},
      {R"("inner": {"y": 1})", false},
      {R"("code": "0x40000403", "step": 1)", false},          // keys out of the report's order
      {R"("step": "1")", false},                              // a number is not its text
      {R"("flag": 0)", false},
      {R"("flag": false, "none": null)", true},
      {R"("missing": 1)", false},
      {R"({"step": 1})", true},                               // a whole object
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excerpt);
    // An excerpt that does not parse throws and ends the test, so every row must be readable JSON,
    // with or without its outer braces.
    EXPECT_EQ(!Mismatch(ParseExcerpt(c.excerpt), real).has_value(), c.matches);
  }
}

TEST(ExcerptMatch, FindsAnEntryAlongAPathThroughLists) {
  const Json report = Json::parse(R"({"devices": [
      {"name": "a", "stack": [{"role": "pdo"}, {"role": "filter", "extension": {"Signature": "HgpB"}}]},
      {"name": "b", "stack": [{"role": "filter", "extension": {"Signature": "HgpC", "BusNumber": 1}}]}],
      "pnp": {"problems": [{"step": 1, "problem": 12}]}})");
  EXPECT_EQ(EntriesAt(report, "devices").size(), 2u);
  // Two levels under "a" and one under "b" make three. The next line gives two, because the "pdo"
  // level has no extension and is passed over.
  EXPECT_EQ(EntriesAt(report, "devices.stack").size(), 3u);
  EXPECT_EQ(EntriesAt(report, "devices.stack.extension").size(), 2u);
  EXPECT_EQ(EntriesAt(report, "pnp.problems").size(), 1u);
  EXPECT_TRUE(EntriesAt(report, "devices.nothing").empty());

  EXPECT_FALSE(MismatchWithAny(ParseExcerpt(R"("Signature": "HgpC", "BusNumber": 1)"),
                               EntriesAt(report, "devices.stack.extension")));
  // The "HgpC" entry matches one of the two keys and the "HgpB" entry none, so the difference must
  // come from the former and name BusNumber.
  const auto wrong = MismatchWithAny(ParseExcerpt(R"("Signature": "HgpC", "BusNumber": 2)"),
                                     EntriesAt(report, "devices.stack.extension"));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_NE(wrong->find("BusNumber"), std::string::npos) << *wrong;  // the closest entry is named
  EXPECT_TRUE(MismatchWithAny(ParseExcerpt(R"("problem": 12)"), EntriesAt(report, "pnp.missing")));
}

TEST(ExcerptParse, NamesTheLineWhereABlockStopsBeingJson) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"\"a\": 1,\n\"b\": [1, 2, ...],\n\"c\": 3", 1},
      {"{\"a\": 1,\n \"b\": {...}}", 1},
      {"\"a\": 1,\n\"b\": 2,\n\"c\": 3, }", 2},
      {"\"a\": 1 \"b\": 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseExcerpt(c.text);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "read as JSON";
    } catch (const ExcerptError& error) {
      EXPECT_EQ(error.line, c.line) << error.what;
    }
  }
}

TEST(DocBlocks, ReadsBlocksAndTheCommentsBeforeThem) {
  const auto blocks = ReadBlocks(
      "text\n\n<!-- from: builtin, entry of: steps -->\n```json\n{\"step\": 0}\n```\n"
      "<!-- timeline from: examples/x.yaml --irps -->\n\n```\n[0] boot\n```\nprose\n```\nplain\n```\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].line, 4);
  EXPECT_EQ(blocks[0].info, "json");
  EXPECT_EQ(blocks[0].lines, std::vector<std::string>{"{\"step\": 0}"});
  const auto entry = ParseMarker(blocks[0].marker);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->kind, ExcerptSource::Kind::Report);
  EXPECT_EQ(entry->scenario, "builtin");
  EXPECT_EQ(entry->path, "steps");
  const auto timeline = ParseMarker(blocks[1].marker);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->kind, ExcerptSource::Kind::Timeline);
  EXPECT_EQ(timeline->scenario, "examples/x.yaml");
  EXPECT_EQ(timeline->flags, std::vector<std::string>{"--irps"});
  EXPECT_EQ(blocks[2].marker, "");  // prose in between: no comment belongs to it

  EXPECT_FALSE(ParseMarker("<!-- a note -->"));
  // In turn: no scenario, "of" in place of "entry of", an empty path, and an option without its
  // dashes.
  for (const char* bad : {"<!-- from: -->", "<!-- from: builtin, of: steps -->",
                          "<!-- from: builtin, entry of: -->", "<!-- timeline from: builtin irps -->"}) {
    EXPECT_THROW(ParseMarker(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace ferro::docs
