// What the player keeps of a run beyond what the platform records itself: the steps as played,
// the configuration writes of each step, the snapshots, and how the run ended.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/bugcheck.h"
#include "pcihw/types.h"
#include "report/function_list.h"
#include "report/report_json.h"

namespace ferro::sim {

// A device object in a node's stack, with the node's name ("01:03.0" for a PCI function).
struct ObjectPlace {
  uint32_t object = 0;
  std::string node;
};

// What a step changed of the device objects in the nodes' stacks: those it placed (new, or now
// in another node) in tree order, and those it took out. Every other object is where the step
// before left it.
struct ObjectChanges {
  std::vector<ObjectPlace> placed;
  std::vector<uint32_t> gone;
};

// A child filter whose DeviceFlags changed during a step. A filter created during the step
// started from 0.
struct Classification {
  std::string device;
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint32_t from = 0;
  uint32_t to = 0;
};

struct StepRecord {
  int index = 0;
  std::string event;    // the event's kind: "boot", "insert", ...
  std::string text;     // the event as written, in one line: "insert: {slot: 3, card: nic}"
  std::string outcome;  // what the player itself has to say ("" when nothing): a refusal, an error
  std::vector<pcihw::WriteRecord> config_writes;  // configuration cycles written during the step
  // Every function as the step found it (Machine::functions() before the event is played), so
  // that the timeline can show what each write changed; left empty, writes show new values only.
  FunctionList functions_before;
  // Every function as the step left it: the functions that appeared during it, from their
  // power-on spaces.
  FunctionList functions_after;
  // ferrofilt's child filters whose DeviceFlags the step changed, in tree order at its end.
  std::vector<Classification> classifications;
  // The device objects the step placed in or took out of a node's stack, so that the timeline
  // can say whose an address is, in this step and in the next (where it may be deleted).
  ObjectChanges objects;
  // ferronote's device at the step's end, when there is one: its flags, hold queue and
  // in-flight count.
  struct AlertDevice {
    bool started = false, removed = false, hold_new_requests = false;
    std::vector<uint32_t> held;  // the held IRPs, oldest first
    long outstanding_io = 0;
  };
  std::optional<AlertDevice> alert_device;
};

struct SnapshotRecord {
  int step = 0;
  std::string label;
  ReportJson pci;      // the report's `pci` form, at that moment
  ReportJson devices;  // the report's `devices` form, at that moment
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
