// The fault sweep: a scenario played once as written, then once for every call the deliverables
// made in it that a fault could fail, with that one call failed. Each run is a process of its
// own (the stand-in is one machine per process), several at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/faults.h"
#include "report/report.h"
#include "scenario/model.h"

namespace ferro::sim {

// One call to fail: the `occurrence`-th (from 1) call of that kind by that module.
struct SweepPoint {
  kernel::Fault what = kernel::Fault::Pool;
  std::string module;
  std::string call;  // win32: the routine
  std::size_t occurrence = 1;
};

// How a run with one point failed ended, worst first.
enum class SweepOutcome {
  Hang,             // did not end within the time-out
  Crash,            // the process died (a signal, or an error that stopped the run)
  BugCheck,         // a bug check the run as written does not have
  Finding,          // a verifier finding the run as written does not have
  PoolLeft,         // more pool blocks of some tag left at the end than the run as written
  UnexpectedState,  // a device in another state than as written, with no problem to show why
  Degraded,         // devices differ, each shown: a problem recorded, a device or stack missing
  NotReached,       // the call was not made this time (the run went another way)
  Clean,            // ended as the run as written did
};
const char* OutcomeName(SweepOutcome outcome);

struct SweepResult {
  SweepPoint point;
  SweepOutcome outcome = SweepOutcome::Clean;
  std::string details;  // what differed, one line
};

struct SweepOptions {
  unsigned jobs = 0;                        // 0: one per core
  std::chrono::milliseconds timeout{30000};  // for each run
};

struct Sweep {
  std::string scenario;
  bool baseline_ok = false;
  std::string baseline_error;  // when the run as written could not be played
  std::vector<SweepResult> results;
};

// The modules whose calls are swept: the deliverables.
bool IsSweptModule(const std::string& module);

Sweep RunSweep(const scenario::Scenario& scenario, const SweepOptions& options);

// The sweep as data, and as the table `ferrosim faults` prints.
ReportJson SweepJson(const Sweep& sweep);
void PrintSweep(std::ostream& out, const Sweep& sweep);

}  // namespace ferro::sim
