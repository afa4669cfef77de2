// The user-mode side in the report: the `io` key (every open and user request) and the
// timeline's `io` lines (each open, each request as issued, and its completion when it came in
// a later step).
#pragma once

#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kernel/system.h"
#include "report/report.h"

namespace ferro::sim {

ReportJson IoJson();

struct IoLine {
  std::string text;
  bool problem = false;
  std::optional<kernel::SequencePlace> place;  // the request's issue, or its completion
};
// The lines of a step from its entries of the `io` key (those issued or completed in it).
std::vector<IoLine> IoLines(std::span<const ReportJson* const> io, int step);

}  // namespace ferro::sim
