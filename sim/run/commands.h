// The three things ferrosim does; each returns the process's exit status.
#pragma once

#include <optional>
#include <string>

#include "cli/options.h"
#include "scenario/model.h"

namespace ferro::sim {

int RunCheck(const CheckCommand& command);
int RunResources(const ResourcesCommand& command);
int RunScenario(const RunCommand& command);

// Loads the scenario a command names ("-": standard input; none: the built-in one), printing
// its problems on standard error; nothing when it has any.
std::optional<scenario::Scenario> LoadScenarioArgument(const std::optional<std::string>& path);

}  // namespace ferro::sim
