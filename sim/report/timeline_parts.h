// The pieces the timeline is printed from, shared by its two halves (the steps and the summary).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "kernel/system.h"
#include "report/report.h"

namespace ferro::sim::timeline {

// Where a report entry's record stands among the machine's records: its `sequence` (with
// `sub_sequence`, for a record of the user-mode side), or the keys named; nothing when the entry
// has none.
std::optional<kernel::SequencePlace> PlaceOf(const ReportJson& entry, const char* sequence = "sequence",
                                             const char* sub = "sub_sequence");

// A JSON string's value, or "" when it is not a string.
std::string Text(const ReportJson& value);
// The same, read in place.
std::string_view TextView(const ReportJson& value);
// "0x..." strings back to numbers; nothing for anything else.
std::optional<uint64_t> Number(const ReportJson& value);
// A status as the report writes it ("0xc00000bb"), with its name beside it when it has one:
// "0xc00000bb STATUS_NOT_SUPPORTED".
std::string StatusOf(const ReportJson& value);
// The 256 configuration bytes from the report's hex form; nothing when malformed.
std::optional<pcihw::ConfigBytes> ConfigOf(std::string_view hex);
// The value of a register from configuration bytes.
uint32_t RegisterValue(const pcihw::ConfigBytes& config, uint32_t offset, uint32_t width);

// Whether the line of a PnP request ("IRP_MN_START_DEVICE", its status) is a problem, which a
// quiet timeline keeps: a start that failed, a refused query to remove or stop, and any other
// request that failed with a status other than STATUS_NOT_SUPPORTED (what a driver answers to a
// request it does not handle). A removal or a stop is told whatever it returned.
bool PnpRequestIsProblem(std::string_view minor, uint32_t status);

// The summary: device tree, PCI hierarchy, pool still allocated, and the closing line.
void PrintSummary(std::ostream& out, const ReportJson& report);
// How the run ended, in one sentence: bug checks, devices with problems, and the pool still
// allocated told apart by who holds it (live devices, loaded drivers) or that nothing does.
std::string ClosingLine(const ReportJson& report);
// The node each device object of the device tree is in, by the object's address.
std::map<std::string, std::string> NodesOfObjects(const ReportJson& devices);
// A pool block's holder, a device object with its node: "81000530 (PCI root bus)".
std::string PoolHolderText(const std::string& holder, const std::map<std::string, std::string>& nodes);

}  // namespace ferro::sim::timeline
