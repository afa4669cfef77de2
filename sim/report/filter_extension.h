// ferrofilt's two device extensions, field by field, for the report's device stacks.
#pragma once

#include <optional>
#include <string>

#include "kapi/kernel.h"
#include "report/report.h"
#include "report/run_record.h"
#include "report/tree_view.h"

namespace ferro::sim {

// The extension of one of ferrofilt's device objects by its signature: a bus filter's ("HgpB")
// with its child list, a child filter's ("HgpC"); null for anything else. Every pointer is
// checked to lie in the object arena before it is followed, so a corrupted extension is shown,
// not followed into the void. Without `whole`, only what the timeline's summary shows: the
// signature, a bus filter's child list and a child filter's DeviceFlags.
ReportJson FilterExtensionJson(PDEVICE_OBJECT device, bool whole = true);

// One of ferrofilt's device objects as a child filter in `node`; nothing when its extension is
// not a child filter's.
std::optional<ChildFilterView> ChildFilterViewOf(PDEVICE_OBJECT device, const std::string& node);

// "AT_BOOT|PROGRAMMED"-style names of a child filter's DeviceFlags, in bit order; unknown bits
// as hex.
std::vector<std::string> DeviceFlagNames(uint32_t flags);
// The same in words: "hot-added, programmed"; "not classified" for 0.
std::string DeviceFlagWords(uint32_t flags);

}  // namespace ferro::sim
