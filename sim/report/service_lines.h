// The timeline's lines for the user-mode side of the service: the controls sent to it, the status
// reports it made, the device events it received, the Application log's entries and the boxes
// on the operator's screen, drawn as the operator sees them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/system.h"
#include "report/report.h"
#include "report/step_entries.h"

namespace ferro::sim {

struct ServiceLine {
  std::string kind;  // "control", "status", "devevent", "applog", "box"
  std::string text;  // may span lines: each further line already indented under the first
  bool problem = false;
  std::optional<kernel::SequencePlace> place;  // of the record it tells
};

// The service's lists split by step once, so that each step's lines are found without scanning
// the lists again. Keeps references into the report, which must outlive it.
class ServiceTimeline {
 public:
  explicit ServiceTimeline(const ReportJson& report);
  // The lines of one step, each with the place of its record, in this order (which the
  // timeline keeps among lines of the same place): the control the step sent, the device events
  // the service received, its status reports, its Application log entries, the boxes shown, the
  // boxes dismissed or closed. `continuation` starts each further line of a multi-line text.
  std::vector<ServiceLine> Lines(int step, const std::string& continuation) const;

 private:
  StepEntries controls_, device_events_, statuses_, application_log_, boxes_shown_, boxes_gone_;
};

// A message box as the operator sees it: its caption in the frame's top edge, the icon beside
// the text, the text line by line, the buttons its style gives; one string per line.
std::vector<std::string> DrawMessageBox(const std::string& caption, const std::string& text,
                                        uint32_t style);

}  // namespace ferro::sim
