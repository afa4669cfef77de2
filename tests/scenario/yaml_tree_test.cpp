// The loader's document trees against yaml-cpp's own loader: the same nodes, kinds, tags, texts,
// places and order, for tricky YAML and for every scenario file the repository holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "yaml_tree.h"

namespace ferro::scenario {
namespace {

namespace fs = std::filesystem;

// Writes a mark as pos@line:column, so the start of a text, which yaml-cpp counts from zero, is
// "0@0:0". The dumps and the error entries both use it, so a node or an error that is merely
// misplaced fails the comparison too.
std::string Where(const YAML::Mark& mark) {
  return std::to_string(mark.pos) + "@" + std::to_string(mark.line) + ":" + std::to_string(mark.column);
}

// Both trees written out the same way; an alias's cycle is cut at a depth no scenario reaches.
std::string DumpTheirs(const YAML::Node& node, int depth = 0) {
  // For "self: &me [1, *me]" the alias is the sequence itself, so the recursion would not end
  // without this. DumpOurs needs the same limit, or equal trees would be cut at different depths.
  if (depth > 12) return "...";
  std::string out = Where(node.Mark());
  switch (node.Type()) {
    // Both kinds are written alike and without a tag, matching the single IsNull() branch in
    // DumpOurs.
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return out + " null";
    case YAML::NodeType::Scalar:
      return out + " scalar " + node.Tag() + " '" + node.Scalar() + "'";
    case YAML::NodeType::Sequence:
      out += " list " + node.Tag() + " [";
      for (const YAML::Node& item : node) out += DumpTheirs(item, depth + 1) + ", ";
      return out + "]";
    case YAML::NodeType::Map:
      out += " map " + node.Tag() + " {";
      // Walking the pairs, not looking keys up, keeps their order, repeated keys and keys that are
      // themselves collections in the output.
      for (auto it = node.begin(); it != node.end(); ++it) {
        out += DumpTheirs(it->first, depth + 1) + ": " + DumpTheirs(it->second, depth + 1) + ", ";
      }
      return out + "}";
  }
  return out;
}

// Has to match DumpTheirs character for character, separators included, since the results are
// compared as strings. A node that is not null, a scalar or a sequence is written as a map.
std::string DumpOurs(const YamlNode& node, int depth = 0) {
  if (depth > 12) return "...";
  std::string out = Where(node.Mark());
  if (node.IsNull()) return out + " null";
  if (node.IsScalar()) return out + " scalar " + node.Tag() + " '" + node.Scalar() + "'";
  if (node.IsSequence()) {
    out += " list " + node.Tag() + " [";
    for (const YamlNode& item : node.Items()) out += DumpOurs(item, depth + 1) + ", ";
    return out + "]";
  }
  out += " map " + node.Tag() + " {";
  for (const auto& [key, value] : node.Pairs()) out += DumpOurs(key, depth + 1) + ": " + DumpOurs(value, depth + 1) + ", ";
  return out + "}";
}

// Every document, or what the parser threw.
std::vector<std::string> TheirDocuments(const std::string& text) {
  std::vector<std::string> out;
  try {
    // LoadAll parses the whole text before the loop begins, so a text broken in its second
    // document gives one error entry and no dump of the first.
    for (const YAML::Node& document : YAML::LoadAll(text)) out.push_back(DumpTheirs(document));
  } catch (const YAML::Exception& error) {
    // Place and message are both part of the entry, so the two loaders must fail at the same mark
    // with the same words.
    out.push_back("error " + Where(error.mark) + " " + error.msg);
  }
  return out;
}

std::vector<std::string> OurDocuments(const std::string& text) {
  std::vector<std::string> out;
  try {
    YamlDocuments documents = ParseYamlDocuments(text);
    // A stall ends the parse without an exception, so it is checked here on its own. EXPECT is
    // used because gtest's ASSERT macros return void and can't stand in a function that returns a
    // value.
    EXPECT_FALSE(documents.stalled_at) << text;
    for (const YamlNode& document : documents.roots) out.push_back(DumpOurs(document));
  } catch (const YAML::Exception& error) {
    out.push_back("error " + Where(error.mark) + " " + error.msg);
  }
  return out;
}

TEST(YamlTree, GivesTheNodesOfYamlCppsOwnLoader) {
  const char* texts[] = {
      "",
      "# only a comment\n",
      "a: 1\nb:\nc: ~\nd: null\ne: ''\n",
      "a: 'quoted'\nb: \"double\"\nc: !!str 12\nd: !custom x\n",
      "list:\n  - 1\n  -\n  - [x, {y: 2}, ]\n  - {}\n  - []\n",
      "? [complex, key]\n: value\n{a: 1}: b\n",
      "name: a\nname: b\n",
      "base: &b {x: 1, y: [2, 3]}\ncopy: *b\nscalar: &s text\nagain: *s\n",
      "self: &me [1, *me]\n",
      "--- first\n--- {second: 2}\n---\n...\n",
      "a: |\n  block\n  text\nb: >\n  folded\n  text\n",
      "- a: 1\n  b: 2\n- c\n",
      "key: [unclosed\n",
      "a: b: c\n",
      "\"unterminated\n",
      "tabs:\n\t- x\n",
      "a: *nowhere\n",
      // Comment lines at the head of the text, and what ends them.
      "# head\n\n   # indented\n#\na: 1 # after a value\n# between\nb: 2\n",
      "# head\n--- a\n# between\n--- b\n",
      "# head\n%YAML 1.2\n---\na: 1\n",
      "# head\r\n# more\r\na: 1\r\n",
      "# head\n\t# after a tab\na: 1\n",
      "# head\n  a: 1\n",
      "# head \xc3\xa9\n# more\na: 1\n",
      "# head\n# only\n",
      "# head\nkey: [unclosed\n",
      "# head\n\"unterminated\n",
      "# head\na: |\n  # not a comment\n  text\n",
  };
  // Broken texts such as "key: [unclosed" are compared the same way as good ones: each side then
  // returns its error entry in place of trees.
  for (const char* text : texts) EXPECT_EQ(OurDocuments(text), TheirDocuments(text)) << text;
}

TEST(YamlTree, ReadsEveryScenarioFileAsYamlCppDoes) {
  int files = 0;
  for (const char* dir : {FERRO_EXAMPLES_DIR, FERRO_FUZZ_CORPUS_DIR}) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
      // Binary mode keeps "\r\n" as two bytes on Windows as well, so the positions compared are
      // those of the file as stored.
      std::ifstream file(entry.path(), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      EXPECT_EQ(OurDocuments(text.str()), TheirDocuments(text.str())) << entry.path();
      ++files;
    }
  }
  // Guards against a pass with little or nothing compared, as when the directories hold few .yaml
  // files: 20 fails, 21 passes.
  EXPECT_GT(files, 20);
}

// yaml-cpp's loader would collect empty documents here until memory runs out.
TEST(YamlTree, StopsWhereTheParserStopsMovingOn) {
  // Each number is the offset of the stray comma. In "--- a\n--- ,\n" the first line takes 6
  // characters and "--- " 4 more, giving 10; in the last text the comment lines take 7 and 9,
  // giving 16.
  for (const auto& [text, at] : std::vector<std::pair<std::string, int>>{
           {",", 0}, {"--- a\n--- ,\n", 10}, {"[a]\n,", 4}, {"# head\n  # more\n,", 16}}) {
    YamlDocuments documents = ParseYamlDocuments(text);
    // ASSERT leaves the test here, because the next line dereferences stalled_at.
    ASSERT_TRUE(documents.stalled_at) << text;
    EXPECT_EQ(documents.stalled_at->pos, at) << text;
  }
}

}  // namespace
}  // namespace ferro::scenario
