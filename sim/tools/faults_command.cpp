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
  // Opened before the sweep, so that a path that cannot be written is reported before time is
  // spent on the runs.
  CommandOutput json_output;
  if (command.json &&
      !json_output.Open(*command.json, "ferrosim: faults: cannot write to '" + *command.json + "'")) {
    return 2;
  }
  SweepOptions options;
  options.jobs = command.jobs;
  options.timeout = std::chrono::seconds(command.timeout_seconds);
  const Sweep sweep = RunSweep(*scenario, options);

  // With "-" the JSON goes to standard output, so the table moves to standard error to keep the
  // two apart.
  PrintSweep(command.json && *command.json == "-" ? std::cerr : std::cout, sweep);
  if (command.json && !json_output.Write(SweepJson(sweep).dump(2) + "\n")) return 2;
  if (!sweep.baseline_ok) return 2;
  // Degraded and not reached are accepted endings; one point with another outcome is enough for
  // exit code 1.
  for (const SweepResult& result : sweep.results) {
    if (result.outcome != SweepOutcome::Clean && result.outcome != SweepOutcome::Degraded &&
        result.outcome != SweepOutcome::NotReached) {
      return 1;
    }
  }
  return 0;
}

}  // namespace ferro::sim
