// The run's report: one JSON object with every record of the run, and the readable timeline
// that is printed from it.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "machine/machine.h"
#include "pcihw/machine.h"
#include "report/run_record.h"

namespace ferro::sim {

// Keys keep the order they were written in: the report's keys come in a fixed order.
using ReportJson = nlohmann::ordered_json;

// How much of the report to build: all of it, or only the keys a quiet timeline reads (its
// problems and the summary), when the report itself is not written.
enum class ReportContent { Whole, QuietTimeline };

// The report, read from the platform's records once the run is over.
ReportJson BuildReport(const RunRecord& run, SimMachine& machine,
                       ReportContent content = ReportContent::Whole);

// The device tree now (live nodes in tree order, with their stacks) and every reachable
// function's configuration space now: the report's `devices` and `pci`, also used for snapshots.
// `step` is the step the views are taken in; every entry carries it.
ReportJson DevicesJson(int step = -1);
ReportJson PciJson(const pcihw::Machine& machine, int step = -1);

// Every device object in a node's stack now, with the node's name.
std::vector<ObjectPlace> ObjectPlaces();

// The timeline: each step and what the system did during it, then a summary of how the machine
// was left. `quiet` keeps only the problems and the summary.
void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report, bool quiet);

}  // namespace ferro::sim
