// The configuration spaces for the page: every function's 256 bytes as each step left them,
// with the bytes the step changed and the bytes it wrote, as data for the page's script.
#pragma once

#include "report/run_record.h"

namespace ferro::sim {

// {"layouts": {"0": [64 register names], "1": ..., "2": ...},
//  "steps": [{"index", "heading", "functions": [{"key", "bdf", "label", "header",
//             "space" (when it changed or appeared), "changed": [offsets], "written": [offsets],
//             "appeared" and "power_on" (for a function that appeared in the step)}],
//             "gone": [{"key", "bdf", "label"}]}]}
// A function keeps its key for as long as it is in the machine, whatever bus it answers to.
ReportJson ConfigSpacesData(const RunRecord& run);

}  // namespace ferro::sim
