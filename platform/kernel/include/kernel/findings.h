// Findings: what the verifier reports without stopping the machine. The platform's verifier
// stops the machine for most violations (bug checks, bugcheck.h); for others it only prints a
// warning and lets the driver go on, and the stand-in's own consistency reports (a stack whose
// objects disagree on DO_POWER_PAGABLE) are of that kind too. Each is kept here, stamped with the
// scenario step, for the report and the timeline.
#pragma once

#include <string>
#include <vector>

#include "kapi/kernel.h"

namespace kernel {

// The rules a finding can be reported under, as they appear in the report.
namespace rule {
constexpr const char* PowerPagableMismatch = "power_pagable_mismatch";
constexpr const char* PowerSentWithIofCallDriver = "power_irp_sent_with_iofcalldriver";
constexpr const char* PowerStatusNotPreset = "power_irp_status_not_preset";
constexpr const char* IrqlTooHigh = "irql_too_high";
constexpr const char* MarkPendingNotOwned = "mark_pending_not_owned";
constexpr const char* OwnIrpNotMoreProcessing = "own_irp_completion_not_more_processing";
constexpr const char* PendingNotReturned = "marked_pending_returned_other";
constexpr const char* PendingNotMarked = "returned_pending_not_marked";
constexpr const char* CompletionRoutineCopied = "completion_routine_copied";
constexpr const char* InitializeAllocatedIrp = "initialize_allocated_irp";
constexpr const char* WaitBlocksCompletion = "wait_blocks_thread_completion";
constexpr const char* UnloadWithDevices = "unload_with_devices";
constexpr const char* UnloadWithRequests = "unload_with_requests";
}  // namespace rule

struct Finding {
  int step = -1;
  std::string rule;            // one of rule::
  std::string text;            // what was found, in words
  PDEVICE_OBJECT device = nullptr;  // the device object concerned, or nullptr
  std::string driver;          // the module of that device's driver, or ""
  std::string routine;         // the driver routine at fault ("ferrofilt!HotpAddDevice"), or ""
  uint64_t sequence = 0;       // NextSequence() when it was first found
};

// Records a finding. The routine at fault is named from `return_address` (the return address of
// a driver's call into the platform) when that lies in a loaded module, else it is the driver
// routine the thread is running, if any. The same rule for the same device and routine is kept
// once: a driver that breaks a rule on every request shows it once.
void ReportFindingAt(const void* return_address, const char* rule, PDEVICE_OBJECT device,
                     std::string text);
// The same with the routine at fault given in words ("" for none).
void ReportFindingIn(std::string routine, const char* rule, PDEVICE_OBJECT device,
                     std::string text);

// Every finding since the last Boot (readable after Shutdown until the next Boot), in the order
// they were found.
std::vector<Finding> Findings();

}  // namespace kernel
