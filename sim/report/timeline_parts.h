// The pieces the timeline is printed from, shared by its two halves (the steps and the summary).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "report/report.h"

namespace ferro::sim::timeline {

// A JSON string's value, or "" when it is not a string.
std::string Text(const ReportJson& value);
// "0x..." strings back to numbers; nothing for anything else.
std::optional<uint64_t> Number(const ReportJson& value);
// The 256 configuration bytes from the report's hex form; nothing when malformed.
std::optional<pcihw::ConfigBytes> ConfigOf(const std::string& hex);
// The value of a register from configuration bytes.
uint32_t RegisterValue(const pcihw::ConfigBytes& config, uint32_t offset, uint32_t width);

// The summary: device tree, PCI hierarchy, pool still allocated.
void PrintSummary(std::ostream& out, const ReportJson& report);

}  // namespace ferro::sim::timeline
