// What the tests of ferrosim's outside views share: running the command, reading files, a
// temporary directory per test, and a few scenarios.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ferro::sim::testing {

struct Command {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs ferrosim with these arguments (an argv, no shell), the environment changed by `env`
// ("NAME=value"), `input` on standard input.
Command Ferrosim(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                 const std::string& input = "");
// Runs any program the same way.
Command Program(const std::vector<std::string>& argv, const std::string& input = "");
bool HaveProgram(const std::string& name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

std::string FixturePath(const std::string& name);

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;
};

// A machine with a bridge to a bus with two slots, one card at boot, one that does not fit, a
// card inserted later, and a snapshot before it.
extern const char kHotPlugScenario[];

}  // namespace ferro::sim::testing
