// The names pci.ids gives a function's numbers, added to the report's views beside the numbers.
#pragma once

#include "report/report.h"

namespace ferro::sim {

class PciIds;

// `vendor_name`, `device_name` and `class_name` on each entry of the `pci` view whose names are
// known, and on the `devices` entries of the same BDF.
void AddPciNames(ReportJson& devices, ReportJson& pci, const PciIds& ids);

// "Intel Corporation 82557 Ethernet" from an entry that has names; "" when it has none.
std::string NamesText(const ReportJson& entry);

}  // namespace ferro::sim
