// The alert service on the whole stand-in machine: a scenario played by the simulator's player,
// the report read back. The machine has the hot-plug controller; `with_alert_driver` installs
// the alert driver on it, so that the service finds its device.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "report/report.h"
#include "report/run_record.h"
#include "scenario/model.h"

namespace ferro::sim::test {

// A machine with the service installed, booted and played through `events`, and kept running,
// so that a test can go on driving the platform directly and then read the report.
class ServiceMachine {
 public:
  ServiceMachine(const std::vector<std::string>& events, bool with_alert_driver,
                 const std::vector<std::string>& before_boot = {});
  ~ServiceMachine();
  // The report of everything so far (the steps played, and what happened since).
  ReportJson Report();

 private:
  std::optional<scenario::Scenario> scenario_;
  std::unique_ptr<SimMachine> machine_;
  RunRecord run_;
};

// Plays `events` (YAML list items, one per string, without the dash) after a boot, on a
// machine with the service installed; faults listed in `before_boot` are injected first.
ReportJson PlayService(const std::vector<std::string>& events, bool with_alert_driver,
                       const std::vector<std::string>& before_boot = {});

// One status report in the short form the tables use: "START_PENDING 1 3000".
std::vector<std::string> StatusLine(const ReportJson& report);
// The second string of every Application log event, in order ("Failed to create file handle").
std::vector<std::string> FailureTexts(const ReportJson& report);
// The exit code of the last SERVICE_STOPPED report, or -1 when there is none.
long FinalExitCode(const ReportJson& report);

}  // namespace ferro::sim::test
