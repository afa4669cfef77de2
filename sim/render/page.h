// The run as one self-contained HTML page: the steps with their records (filterable), the
// machine's picture at each snapshot and at the end, every function's configuration space
// after each step with the bytes the step changed marked, and the pop-ups as the operator saw
// them. It loads nothing from anywhere: style, script, data and pictures are in the file.
#pragma once

#include <string>
#include <vector>

#include "report/report.h"

namespace ferro::sim {

struct Page {
  std::string html;
  std::vector<std::string> warnings;  // what the page had to leave out, and why
};

Page RunPage(const RunRecord& run, const ReportJson& report);

}  // namespace ferro::sim
