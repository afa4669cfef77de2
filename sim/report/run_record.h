// What the player keeps of a run beyond what the platform records itself: the steps as played,
// the configuration writes of each step, the snapshots, and how the run ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/bugcheck.h"
#include "pcihw/types.h"

namespace ferro::sim {

struct StepRecord {
  int index = 0;
  std::string event;    // the event's kind: "boot", "insert", ...
  std::string text;     // the event as written, in one line: "insert: {slot: 3, card: nic}"
  std::string outcome;  // what the player itself has to say ("" when nothing): a refusal, an error
  std::vector<pcihw::WriteRecord> config_writes;  // configuration cycles written during the step
  // Every function as the step found it (Machine::functions() before the event is played), so
  // that the timeline can show what each write changed; left empty, writes show new values only.
  std::vector<pcihw::FunctionInfo> functions_before;
};

struct SnapshotRecord {
  int step = 0;
  std::string label;
  nlohmann::ordered_json pci;      // the report's `pci` form, at that moment
  nlohmann::ordered_json devices;  // the report's `devices` form, at that moment
};

enum class RunEnd { Ok, BugCheck, BreakStop };

struct RunRecord {
  std::string scenario;
  std::vector<StepRecord> steps;
  std::vector<SnapshotRecord> snapshots;
  RunEnd end = RunEnd::Ok;
  std::optional<kernel::BugCheckRecord> bugcheck;
  std::vector<std::string> modules;  // deliverables loaded, for the resources key
  bool irps = false;                 // --irps: the IRP trace goes into the report and timeline
};

}  // namespace ferro::sim
