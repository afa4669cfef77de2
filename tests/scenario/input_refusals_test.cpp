// Inputs refused as a whole before any field is read: what is not a scenario file, what the
// parser cannot take, and messages that stay on one line whatever the scenario holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "scenario/load.h"

namespace ferro::scenario {
namespace {

namespace fs = std::filesystem;

// Drives the loader through three entries: files on disk, text in memory and a stream. The fixture
// gives its tests a private directory, where they write a file, load it by path and compare the
// messages returned. The text tests skip the disk and pass a source name of their own, which comes
// back as the prefix of the message. Nearly all comparisons take the whole message list, so an
// extra message, a changed wording or a shifted line or column fails the test.
class ScenarioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("ferro-input-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Removing entries needs write and search permission on the directory itself, so these are
    // restored first. A file left without permissions needs no such step, since deleting it
    // depends on its directory.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::vector<std::string> Messages(const std::string& path) { return LoadScenarioFile(path).messages; }

  fs::path dir_;
};

TEST_F(ScenarioFiles, WhatIsNotAScenarioFileIsRefusedWithTheReason) {
  const std::string dir = dir_.string();
  EXPECT_EQ(Messages(dir), std::vector<std::string>{dir + ": is a directory, not a scenario file"});
  const std::string missing = dir + "/missing.yaml";
  EXPECT_EQ(Messages(missing),
            std::vector<std::string>{missing + ": cannot be read: No such file or directory"});
  const std::string empty = Write("empty.yaml", "");
  EXPECT_EQ(Messages(empty), std::vector<std::string>{
                                 empty + ":1:1: the file is empty: a scenario is a mapping with at least one key"});
  const std::string comments = Write("comments.yaml", "# nothing yet\n\n");
  EXPECT_EQ(Messages(comments).size(), 1u);
}

TEST_F(ScenarioFiles, AFileThePermissionsKeepClosedNamesTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  const std::string closed = Write("closed.yaml", "name: x\n");
  // The file is closed off after it is written; with no permissions from the start, the text could
  // not be put in.
  fs::permissions(closed, fs::perms::none);
  EXPECT_EQ(Messages(closed), std::vector<std::string>{closed + ": cannot be read: Permission denied"});
}

TEST(ScenarioText, RefusedBeforeAnyFieldIsRead) {
  // The expected column follows from this line: "machine: " takes 9 columns and the brackets 6000,
  // so 6010 is the position just past the last bracket.
  const std::string deep = "name: x\nmachine: " + std::string(3000, '[') + std::string(3000, ']') + "\n";
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"a second document", "name: a\n---\nname: b\n",
       "t.yaml:3:1: a second YAML document: a scenario file holds exactly one (2 found)"},
      {"a second, empty document", "name: a\n---\n",
       "t.yaml:3:1: a second YAML document: a scenario file holds exactly one (2 found)"},
      {"invalid UTF-8 in a name", "name: caf\xc3\n", "t.yaml:1:10: not valid UTF-8 (a scenario file is UTF-8 text)"},
      {"an overlong form", "# ok\nname: \xc0\xaf\n", "t.yaml:2:7: not valid UTF-8 (a scenario file is UTF-8 text)"},
      {"a surrogate", "name: \xed\xa0\x80\n", "t.yaml:1:7: not valid UTF-8 (a scenario file is UTF-8 text)"},
      {"invalid UTF-8 after characters of two and four bytes", "name: \xc3\xa9\xf0\x9f\x94\x8c\xff\n",
       "t.yaml:1:9: not valid UTF-8 (a scenario file is UTF-8 text)"},
      // The parser hands back an empty document for a stray ',' without moving past it.
      {"a comma at the top level", ",", "t.yaml:1:1: not valid YAML: unexpected ',' here"},
      {"a comma after a list", "- x\n,\n", "t.yaml:2:1: not valid YAML: unexpected ',' here"},
      {"a comma after comment lines", "# a\n  # b\n,\n", "t.yaml:3:1: not valid YAML: unexpected ',' here"},
      {"nesting too deep", deep,
       "t.yaml:2:6010: nested too deeply for the parser (it stops at 500 levels of lists and mappings)"},
  };
  // Columns in the expected messages count characters from 1, not bytes: after "name: " the
  // two-byte and the four-byte character take columns 7 and 8, so the bad byte is reported at 9
  // although it is the 13th byte.
  for (const Case& c : cases) {
    LoadResult result = LoadScenarioText(c.text, "t.yaml");
    EXPECT_FALSE(result) << c.what;
    EXPECT_EQ(result.messages, std::vector<std::string>{c.message}) << c.what;
  }
  // The counterpart to the refusals: complete two-byte and four-byte sequences must still load.
  EXPECT_TRUE(LoadScenarioText("name: caf\xc3\xa9 \xf0\x9f\x94\x8c\n", "t.yaml")) << "valid UTF-8 is taken";
}

TEST(ScenarioText, EachProblemStaysOnOneLine) {
  // A quoted value with a line break, a tab and an escape character, quoted back in messages.
  LoadResult result = LoadScenarioText("settings: {on_break: \"halt\\nnow\\t\\e[31m\"}\n", "t\nx.yaml");
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0],
            "t\\nx.yaml:1:22: settings.on_break: expected continue or stop, got \"halt\\nnow\\t\\x1b[31m\"");
}

TEST(ScenarioText, ANumberTooLargeForAnyFieldIsOutOfRange) {
  // This value does not fit in 64 bits either, so it must be reported as out of range rather than
  // wrapped or called malformed. The digits are quoted as written.
  LoadResult result = LoadScenarioText("settings: {trace_level: 99999999999999999999999}\n", "t.yaml");
  EXPECT_EQ(result.messages, std::vector<std::string>{
                                 "t.yaml:1:25: settings.trace_level: 99999999999999999999999 is out of range 0..4294967295"});
  result = LoadScenarioText("settings: {trace_level: 0x1ffffffffffffffff}\n", "t.yaml");
  EXPECT_EQ(result.messages, std::vector<std::string>{
                                 "t.yaml:1:25: settings.trace_level: 0x1ffffffffffffffff is out of range 0..4294967295"});
}

TEST(ScenarioText, StandardInputIsReadAsAScenario) {
  std::istringstream in("name: from a pipe\n");
  LoadResult result = LoadScenarioStream(in, "<stdin>");
  ASSERT_TRUE(result) << (result.messages.empty() ? "" : result.messages[0]);
  EXPECT_EQ(result.scenario->name.value, "from a pipe");
  // A stream with no text gets the same message as an empty file, under the name passed in.
  std::istringstream nothing("");
  EXPECT_EQ(LoadScenarioStream(nothing, "<stdin>").messages,
            std::vector<std::string>{"<stdin>:1:1: the file is empty: a scenario is a mapping with at least one key"});
}

}  // namespace
}  // namespace ferro::scenario
