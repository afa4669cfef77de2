// The printed timeline read back into its parts, so that the page shows exactly the lines the
// terminal shows: the heading, each step with its records, and the closing summary.
#pragma once

#include <string>
#include <vector>

namespace ferro::sim {

struct TimelineRecord {
  std::string kind;      // the narrow column: "cfg", "log", "pnp"; "bugcheck" for the box
  std::string text;      // the rest, continuation lines joined with '\n'
  bool problem = false;  // also printed by --quiet
};

struct TimelineStep {
  std::string heading;  // "[1] insert: {slot: 3, card: nic}" or "[-] outside the steps"
  int index = -1;       // the step's number; -1 for what happened outside the steps
  std::vector<TimelineRecord> records;
};

struct TimelineText {
  std::string title;  // the first line
  std::vector<TimelineStep> steps;
  std::string summary;  // the device tree, the hierarchy and the pool, as printed
};

// Reads a printed timeline. `quiet` is the same run printed with --quiet: the records it keeps
// are the problems.
TimelineText ReadTimeline(const std::string& full, const std::string& quiet);

}  // namespace ferro::sim
