// Every ```yaml block of docs/scenarios.md is a whole scenario that loads without a message,
// so the reference cannot drift from what the loader accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scenario/load.h"

namespace ferro::scenario {
namespace {

struct Example {
  int line;  // where the block starts in the document
  std::string text;
};

std::vector<Example> YamlBlocks(const std::string& document) {
  std::vector<Example> blocks;
  std::istringstream lines(document);
  std::string line;
  int number = 0;
  Example* open = nullptr;
  while (std::getline(lines, line)) {
    ++number;
    if (!open && line == "```yaml") {
      blocks.push_back({number + 1, {}});
      open = &blocks.back();
    } else if (open && line == "```") {
      open = nullptr;
    } else if (open) {
      open->text += line + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << "a ```yaml block is not closed";
  return blocks;
}

TEST(DocsExamples, EveryYamlBlockLoads) {
  std::ifstream file(FERRO_SCENARIOS_DOC);
  ASSERT_TRUE(file) << FERRO_SCENARIOS_DOC;
  std::stringstream document;
  document << file.rdbuf();
  std::vector<Example> blocks = YamlBlocks(document.str());
  EXPECT_GE(blocks.size(), 3u) << "the reference has lost its examples";
  for (const Example& block : blocks) {
    LoadResult result = LoadScenarioText(block.text, "scenarios.md block at line " + std::to_string(block.line));
    for (const std::string& message : result.messages) ADD_FAILURE() << message;
  }
}

// The reference shows the built-in scenario verbatim; keep the two the same.
TEST(DocsExamples, ShowTheBuiltinScenario) {
  std::ifstream file(FERRO_SCENARIOS_DOC);
  std::stringstream document;
  document << file.rdbuf();
  bool found = false;
  for (const Example& block : YamlBlocks(document.str())) found = found || block.text == BuiltinScenarioText();
  EXPECT_TRUE(found) << "docs/scenarios.md does not show sim/scenario/builtin.yaml as it is";
}

}  // namespace
}  // namespace ferro::scenario
