// What the report and the timeline say about the hot-plug controller: the firmware's notifies
// and the ACPI registrations, the slot faults in the notifications, and the alert device's hold
// queue after each step.
#pragma once

#include <span>
#include <optional>
#include <string>
#include <vector>

#include "kernel/system.h"
#include "report/report.h"
#include "report/run_record.h"

namespace ferro::sim {

// The report's `acpi` key: `notify` (each firmware notify: step, value, delivered, handler) and
// `registrations` (step, action, handler, status, injected). With `whole` false, only what a quiet
// timeline shows: the notifies no handler took and the registrations that failed.
ReportJson AcpiJson(bool whole = true);

// A slot-fault record in words ("power fault, slot 12, GUID_SLOT_POWER_FAULT"); "" for any
// other record.
std::string DescribeSlotRecord(const std::string& record_hex);

struct AlertLine {
  std::string kind;
  std::string text;
  bool problem = false;
  std::optional<kernel::SequencePlace> place{};  // none for the queue as the step left it
};
// The step's notifies and registrations (its entries of the report's `acpi` lists), and the
// alert device's queue where it changed.
std::vector<AlertLine> AlertLines(std::span<const ReportJson* const> notifies,
                                  std::span<const ReportJson* const> registrations,
                                  const StepRecord& step, const StepRecord* previous);

}  // namespace ferro::sim
