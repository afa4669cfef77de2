/*
 * Runs programs as child processes for the tests and gives each test a scratch directory. Ferrosim
 * builds an argument list and hands it to Program, which folds the outcome into one Command;
 * HaveProgram takes the same path through a shell.
 */
#include "tool_fixture.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

#include "render/process.h"

namespace ferro::sim::testing {

// The page tests insert text before "  slots:" and "  ferrofilt: true" and append an event, so
// those lines must stay and events must come last.
const char kHotPlugScenario[] = R"(name: two slots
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
        - {at: "01.0", slot: 1, id: "8086:1229", class: "020000", command: 0x0007, status: 0x0280, bars: [mem 0x1000, io 0x40]}
  slots:
    - {number: 3, bus: 1, device: 3}
install:
  ferrofilt: true
cards:
  scsi: {id: "9005:00c0", class: "010000", status: 0x0280, bars: [io 0x100, mem 0x1000]}
events:
  - boot
  - snapshot: before
  - insert: {slot: 3, card: scsi}
  - snapshot: after
)";

Command Program(const std::vector<std::string>& argv, const std::string& input) {
  // A program that did not start gives status -1, with the reason in err.
  ProcessResult result = RunProgram(argv, input);
  return {result.started ? result.exit_status : -1, result.out, result.err + result.error};
}

Command Ferrosim(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& input) {
  std::vector<std::string> argv;
  // Going through env sets the variables for the child alone: {"A=1"} and {"run"} become env A=1,
  // FERROSIM_PATH, run.
  if (!env.empty()) {
    argv.push_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  argv.push_back(FERROSIM_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return Program(argv, input);
}

bool HaveProgram(const std::string& name) {
  // The name travels as $0, so the shell does not parse it as script.
  return Program({"sh", "-c", "command -v \"$0\" >/dev/null", name}).status == 0;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes with this statement, so a child started next reads the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

std::string FixturePath(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

void ToolTest::SetUp() {
  // The process id keeps test processes running side by side apart.
  dir_ = std::filesystem::temp_directory_path() /
         ("ferrosim-tools-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir_);
}

void ToolTest::TearDown() { std::filesystem::remove_all(dir_); }

}  // namespace ferro::sim::testing
