// Resource requirements lists (IO_RESOURCE_REQUIREMENTS_LIST bytes) as the report shows them.
#pragma once

#include <cstdint>
#include <span>

#include "report/report.h"

namespace ferro::sim {

// {list_size, interface_type, bus_number, slot_number, alternatives: [[descriptor...]...],
// bytes}, each descriptor {option, type, share, flags, length, alignment, minimum, maximum}.
// Empty bytes (no list) give null. A list that its own counts run past the end of is parsed as
// far as it goes and carries `error` saying where it broke off: the bytes come from a driver.
ReportJson ParseRequirements(std::span<const uint8_t> bytes);

}  // namespace ferro::sim
