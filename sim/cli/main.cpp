// ferrosim: plays a scenario on the stand-in machine and reports what the system did.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/module_location.h"
#include "kernel/loader.h"
#include "options.h"
#include "run/commands.h"
#include "tools/tool_commands.h"

// Exit status is 2 when the command line does not parse; otherwise it is whatever the chosen
// command returns.
int main(int argc, char** argv) {
  using namespace ferro::sim;
  // Installed or built, the deliverables' modules are found beside this program, so that the
  // whole tree can be moved.
  UseModulesBesideThisProgram();
  // The program's own name is dropped, so args[0] is the command word for the parsers.
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine parsed = ParseCommandLine(args);
  // An empty command means the parse failed. Help is itself a command, so it goes to standard
  // output with status 0.
  if (!parsed.command) {
    for (const std::string& error : parsed.errors) std::cerr << error << "\n";
    return 2;
  }
  // The branches are chosen at compile time by the alternative's type. The last else serves
  // RunCommand, so a type added to Command needs its own branch or it is passed to RunScenario.
  return std::visit(
      [](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, HelpCommand>) {
          std::cout << command.text;
          return 0;
        } else if constexpr (std::is_same_v<T, VersionCommand>) {
          // The directory shown is the parent of one module's path, looked up after the module
          // directory was chosen above.
          std::cout << "ferrosim " << FERRO_VERSION << "\nmodules: "
                    << std::filesystem::path(kernel::ModulePath("ferrofilt")).parent_path().string() << "\n";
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
        } else if constexpr (std::is_same_v<T, FaultsCommand>) {
          return RunFaults(command);
        } else {
          return RunScenario(command);
        }
      },
      *parsed.command);
}
