// The three things ferrosim does; each returns the process's exit status.
#pragma once

#include "cli/options.h"

namespace ferro::sim {

int RunCheck(const CheckCommand& command);
int RunResources(const ResourcesCommand& command);
int RunScenario(const RunCommand& command);

}  // namespace ferro::sim
