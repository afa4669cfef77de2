// ferrosim: plays a scenario on the stand-in machine and reports what the system did.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "options.h"
#include "run/commands.h"
#include "tools/tool_commands.h"

int main(int argc, char** argv) {
  using namespace ferro::sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.command) {
    for (const std::string& error : parsed.errors) std::cerr << error << "\n";
    return 2;
  }
  return std::visit(
      [](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, HelpCommand>) {
          std::cout << command.text;
          return 0;
        } else if constexpr (std::is_same_v<T, VersionCommand>) {
          std::cout << "ferrosim " << FERRO_VERSION << "\n";
          return 0;
        } else if constexpr (std::is_same_v<T, CheckCommand>) {
          return RunCheck(command);
        } else if constexpr (std::is_same_v<T, ResourcesCommand>) {
          return RunResources(command);
        } else if constexpr (std::is_same_v<T, GraphCommand>) {
          return RunGraph(command);
        } else if constexpr (std::is_same_v<T, LspciCommand>) {
          return RunLspci(command);
        } else if constexpr (std::is_same_v<T, ImportCommand>) {
          return RunImport(command);
        } else {
          return RunScenario(command);
        }
      },
      *parsed.command);
}
