// ferronote's device extension, field by field, for the report's device stacks and the
// timeline's view of the hold queue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kapi/kernel.h"
#include "report/report.h"
#include "report/run_record.h"

namespace ferro::sim {

// Every field by its name; PendingQueue as the requests it holds, oldest first. Null when the
// device's extension does not lie in the object arena. Without `whole`, only what the timeline's
// summary shows: Started, HoldNewRequests and PendingQueue.
ReportJson AlertExtensionJson(PDEVICE_OBJECT device, bool whole = true);

// The live alert device as it is now, or nothing when there is none.
std::optional<StepRecord::AlertDevice> CurrentAlertDevice();

}  // namespace ferro::sim
