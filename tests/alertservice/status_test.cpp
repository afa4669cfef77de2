// The service's status reports on the whole machine, as the service control manager records
// them: the start in steps, the stop, re-reports for interrogate, and what every kind of failure
// leaves behind. The alert driver is not installed here, so the open of its device fails; the
// device's road is in the end-to-end tests.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "service_machine.h"
#include "win32/services.h"

namespace ferro::sim::test {
namespace {

using Lines = std::vector<std::string>;

struct StatusCase {
  const char* name;
  std::vector<std::string> before_boot;
  std::vector<std::string> events;
  Lines statuses;       // every report, "STATE checkpoint wait_hint"
  Lines failures;       // the Application log's caller texts
};

const Lines kStart = {"START_PENDING 1 3000", "START_PENDING 2 3000", "START_PENDING 3 3000",
                      "START_PENDING 4 3000", "RUNNING 0 0"};

Lines Then(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

class StatusSequence : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusSequence, ReportsInOrderWithCheckPointsAndWaitHints) {
  const StatusCase& c = GetParam();
  const ReportJson report = PlayService(c.events, /*with_alert_driver=*/false, c.before_boot);
  EXPECT_EQ(StatusLine(report), c.statuses);
  EXPECT_EQ(FailureTexts(report), c.failures);
}

const std::string kOpen = "Failed to create file handle";
const std::string kReport = "SetServiceStatus";

INSTANTIATE_TEST_SUITE_P(
    Life, StatusSequence,
    ::testing::Values(
        StatusCase{"start_and_stop", {}, {"service: stop"},
                   Then(kStart, {"STOP_PENDING 5 3000", "STOPPED 0 0"}), {kOpen}},
        StatusCase{"interrogate_while_running", {}, {"service: interrogate", "service: stop"},
                   Then(kStart, {"RUNNING 0 0", "STOP_PENDING 5 3000", "STOPPED 0 0"}), {kOpen}},
        // The manager answers for a stopped service itself: the handler is not called.
        StatusCase{"interrogate_once_stopped", {}, {"service: stop", "service: interrogate"},
                   Then(kStart, {"STOP_PENDING 5 3000", "STOPPED 0 0"}), {kOpen}},
        // A stop that cannot end the worker's wait leaves the service stop-pending: an
        // interrogate then re-reports that state with no wait hint and the next check-point.
        StatusCase{"interrogate_while_stop_pending",
                   {},
                   {"fail: {what: win32, call: SetEvent}", "service: stop", "service: interrogate",
                    "service: interrogate"},
                   Then(kStart, {"STOP_PENDING 5 3000", "STOP_PENDING 6 0", "STOP_PENDING 7 0"}),
                   {kOpen}},
        // Each start is a new process of the program, whose check-points begin at 1 again.
        StatusCase{"started_again", {}, {"service: stop", "service: start", "service: stop"},
                   Then(Then(kStart, {"STOP_PENDING 5 3000", "STOPPED 0 0"}),
                        Then(kStart, {"STOP_PENDING 5 3000", "STOPPED 0 0"})),
                   {kOpen, kOpen}},
        // An unknown code reaches the handler (codes 128-255 are the service's own), which
        // writes the event and reports nothing.
        StatusCase{"unknown_control", {}, {"service: {control: 200}", "service: stop"},
                   Then(kStart, {"STOP_PENDING 5 3000", "STOPPED 0 0"}),
                   {kOpen, "Invalid control code..."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A report that fails at each step of the start gives the start up: the next report is the
// final SERVICE_STOPPED.
INSTANTIATE_TEST_SUITE_P(
    FailedReport, StatusSequence,
    ::testing::Values(
        StatusCase{"first", {"fail: {what: win32, call: SetServiceStatus}"}, {},
                   {"START_PENDING 1 3000", "STOPPED 0 0"}, {kReport}},
        StatusCase{"second", {"fail: {what: win32, call: SetServiceStatus, after: 1}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "STOPPED 0 0"}, {kReport}},
        StatusCase{"third", {"fail: {what: win32, call: SetServiceStatus, after: 2}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "START_PENDING 3 3000",
                    "STOPPED 0 0"},
                   {kReport}},
        StatusCase{"fourth", {"fail: {what: win32, call: SetServiceStatus, after: 3}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "START_PENDING 3 3000",
                    "START_PENDING 4 3000", "STOPPED 0 0"},
                   {kReport}},
        StatusCase{"running", {"fail: {what: win32, call: SetServiceStatus, after: 4}"}, {},
                   Then(kStart, {"STOPPED 0 0"}), {kOpen, kReport}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the start gives up on without a report of its own: the events and the thread.
INSTANTIATE_TEST_SUITE_P(
    FailedStart, StatusSequence,
    ::testing::Values(
        StatusCase{"stop_event", {"fail: {what: win32, call: CreateEventW}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "STOPPED 0 0"}, {}},
        StatusCase{"popup_event", {"fail: {what: win32, call: CreateEventW, after: 1}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "STOPPED 0 0"}, {}},
        StatusCase{"popup_thread", {"fail: {what: win32, call: CreateThread}"}, {},
                   {"START_PENDING 1 3000", "START_PENDING 2 3000", "START_PENDING 3 3000",
                    "STOPPED 0 0"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The exit code of SERVICE_STOPPED: the latest failure that was reported, never one that was not.
struct ExitCase {
  const char* name;
  std::vector<std::string> before_boot;
  std::vector<std::string> events;
  long exit_code;  // kOpenError: the error the failed open's event names
};

constexpr long kNotEnoughMemory = 8;  // what an injected failure sets
constexpr long kOpenError = -2;

// The code in the first event's "FERROSVC error: N".
long FirstLoggedCode(const ReportJson& report) {
  const std::string text = report.at("application_log").at(0).at("strings").at(0);
  return std::stol(text.substr(text.rfind(' ') + 1));
}

class FinalExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(FinalExit, CarriesTheLatestReportedFailure) {
  const ExitCase& c = GetParam();
  const ReportJson report = PlayService(c.events, /*with_alert_driver=*/false, c.before_boot);
  long expected = c.exit_code;
  if (expected == kOpenError) {
    expected = FirstLoggedCode(report);
    EXPECT_NE(expected, 0);
  }
  EXPECT_EQ(FinalExitCode(report), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FinalExit,
    ::testing::Values(
        ExitCase{"failed_report", {"fail: {what: win32, call: SetServiceStatus, after: 1}"}, {},
                 kNotEnoughMemory},
        // Not reported, so it leaves the code as it was.
        ExitCase{"failed_event", {"fail: {what: win32, call: CreateEventW}"}, {}, 0},
        ExitCase{"failed_thread", {"fail: {what: win32, call: CreateThread}"}, {}, 0},
        // The code is kept even when the event source cannot be opened to report it.
        ExitCase{"failed_report_unlogged",
                 {"fail: {what: win32, call: SetServiceStatus, after: 1}",
                  "fail: {what: win32, call: RegisterEventSourceW}"},
                 {},
                 kNotEnoughMemory},
        // The device's absence is reported; a report that found no platform error (an unknown
        // control) does not wipe its code out.
        ExitCase{"device_absent", {}, {"service: stop"}, kOpenError},
        ExitCase{"device_absent_then_unknown_control", {},
                 {"service: {control: 130}", "service: stop"}, kOpenError}),
    [](const auto& info) { return std::string(info.param.name); });

// A new start begins with the program's globals as loaded: a failure of the last life is not
// this one's exit code.
TEST(FinalExit, OfANewStartForgetsTheLastLifesFailure) {
  const ReportJson report =
      PlayService({"service: stop", "service: start", "service: stop"}, /*with_alert_driver=*/true,
                  {"fail: {what: win32, call: CreateFileW}"});
  std::vector<long> exit_codes;
  for (const ReportJson& status : report.at("service_status")) {
    if (status.at("state") == "SERVICE_STOPPED") exit_codes.push_back(status.at("exit_code"));
  }
  EXPECT_EQ(exit_codes, (std::vector<long>{kNotEnoughMemory, 0}));
  EXPECT_EQ(FailureTexts(report), std::vector<std::string>{"Failed to create file handle"});
}

// The failure event: type error, category 0, event 0, the formatted text then the caller's.
TEST(FailureEvent, NamesTheServiceAndTheCodeThenTheCaller) {
  const ReportJson report = PlayService({"fail: {what: win32, call: CreateFileW}", "service: stop",
                                         "service: start"},
                                        false);
  const ReportJson& log = report.at("application_log");
  ASSERT_GE(log.size(), 1u);
  const ReportJson& event = log.at(0);
  EXPECT_EQ(event.at("source"), "FERROSVC");
  EXPECT_EQ(event.at("type"), "error");
  EXPECT_EQ(event.at("event_id"), 0);
  EXPECT_EQ(event.at("category"), 0);
  ASSERT_EQ(event.at("strings").size(), 2u);
  EXPECT_EQ(event.at("strings").at(1), "Failed to create file handle");
  // The first open found no device, and that error is the stop's exit code; the second start's
  // open failed with the injected error, which its event names.
  EXPECT_EQ(event.at("strings").at(0), "FERROSVC error: " + std::to_string(FinalExitCode(report)));
  const ReportJson& second = log.back();
  EXPECT_EQ(second.at("strings").at(0), "FERROSVC error: " + std::to_string(kNotEnoughMemory));
}

// Started by hand, not by the manager: the dispatcher cannot connect, the program writes the one
// event and ends. While the service runs, a second process of the program is refused outright.
TEST(ByHand, TheDispatcherFailsAndTheProgramSaysSo) {
  ServiceMachine machine({}, /*with_alert_driver=*/true);
  EXPECT_THROW(win32::RunProgram(kAlertServiceModule), std::runtime_error);
  EXPECT_EQ(win32::ControlService(kAlertServiceName, SERVICE_CONTROL_STOP), 0u);
  // The stop's answer comes before the service's process has ended.
  ASSERT_TRUE(win32::WaitForQuiescence());
  EXPECT_EQ(win32::RunProgram(kAlertServiceModule), 0);
  const ReportJson report = machine.Report();
  ASSERT_EQ(report.at("application_log").size(), 1u);
  EXPECT_EQ(report.at("application_log").at(0).at("strings"),
            ReportJson::array({"FERROSVC error: 1063", "StartServiceCtrlDispatcher failed."}));
  // The service itself was not disturbed: it ran and stopped with nothing to report.
  EXPECT_EQ(FinalExitCode(report), 0);
}

}  // namespace
}  // namespace ferro::sim::test
