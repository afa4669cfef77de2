// `ferrosim faults`: the sweep, printed as a table or written as data.
#include <iostream>

#include "run/commands.h"
#include "run/output_file.h"
#include "tools/fault_sweep.h"
#include "tools/tool_commands.h"

namespace ferro::sim {

int RunFaults(const FaultsCommand& command) {
  auto scenario = LoadScenarioArgument(command.scenario);
  if (!scenario) return 2;
  std::unique_ptr<OutputFile> json_file;
  if (command.json && *command.json != "-") {
    std::string error;
    json_file = OutputFile::Create(*command.json, error);
    if (!json_file) {
      std::cerr << "ferrosim: faults: cannot write to '" << *command.json << "': " << error << "\n";
      return 2;
    }
  }
  SweepOptions options;
  options.jobs = command.jobs;
  options.timeout = std::chrono::seconds(command.timeout_seconds);
  const Sweep sweep = RunSweep(*scenario, options);

  PrintSweep(command.json && *command.json == "-" ? std::cerr : std::cout, sweep);
  if (command.json) {
    const std::string text = SweepJson(sweep).dump(2) + "\n";
    if (!json_file) {
      std::cout << text;
    } else {
      json_file->stream() << text;
      std::string error;
      if (!json_file->Commit(error)) {
        std::cerr << "ferrosim: faults: cannot write to '" << *command.json << "': " << error << "\n";
        return 2;
      }
    }
  }
  if (!sweep.baseline_ok) return 2;
  for (const SweepResult& result : sweep.results) {
    if (result.outcome != SweepOutcome::Clean && result.outcome != SweepOutcome::Degraded &&
        result.outcome != SweepOutcome::NotReached) {
      return 1;
    }
  }
  return 0;
}

}  // namespace ferro::sim
