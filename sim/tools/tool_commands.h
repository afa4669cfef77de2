// The commands that look at a machine from outside a run: graph, lspci, import, faults. Each returns
// the process's exit status.
#pragma once

#include "cli/options.h"

namespace ferro::sim {

int RunGraph(const GraphCommand& command);
int RunLspci(const LspciCommand& command);
int RunImport(const ImportCommand& command);
int RunFaults(const FaultsCommand& command);

}  // namespace ferro::sim
