// The run's report: one JSON object with every record of the run, and the readable timeline
// that is printed from it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "pcihw/machine.h"
#include "report/report_json.h"
#include "report/run_record.h"

namespace ferro::sim {

// How much of the report to build: all of it, or only what a quiet timeline reads (its problems
// and the summary: of the PnP requests only those whose failure it shows, of the power requests
// only those that failed, of the logs only their errors, of the service's and the firmware's
// records only those refused, failed or not handed over; no boxes and no user requests), when
// the report itself is not written.
enum class ReportContent { Whole, QuietTimeline };

// The kinds of the kernel's records (kernel::records) a report of this content reads: the machine
// needs to keep no others.
uint32_t RecordsRead(ReportContent content);

// The report, read from the platform's records once the run is over.
ReportJson BuildReport(const RunRecord& run, SimMachine& machine,
                       ReportContent content = ReportContent::Whole);

// The device tree now (live nodes in tree order, with their stacks) and every reachable
// function's configuration space now: the report's `devices` and `pci`, also used for snapshots.
// `step` is the step the views are taken in; every entry carries it. For a quiet timeline, each
// driver's extension holds only the fields its summary shows.
ReportJson DevicesJson(int step = -1, ReportContent content = ReportContent::Whole);
ReportJson PciJson(const pcihw::Machine& machine, int step = -1);

// What the timeline shows. `quiet` keeps only the problems; `only` keeps the lines of those
// kinds ("cfg", "log", ...; all when empty); `device` keeps the lines that name that PCI function
// ("01:03.0"); `ascii` spells every character outside ASCII in ASCII. A step none of whose lines
// is kept is left out; the summary is always printed.
struct TimelineOptions {
  bool quiet = false;
  std::vector<std::string> only{};
  std::optional<std::string> device{};
  bool ascii = false;
};

// Every kind of line the timeline prints, in the order of the kind column's documentation.
const std::vector<std::string>& TimelineKinds();

// The timeline: each step and what the system did during it, then a summary of how the machine
// was left.
void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report,
                   const TimelineOptions& options);
void PrintTimeline(std::ostream& out, const RunRecord& run, const ReportJson& report, bool quiet);

}  // namespace ferro::sim
