// What the service's examples show, read from their reports: the status reports and the
// controls' answers, the failure events, the boxes the operator saw and the notifications that
// reached the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "example_report.h"

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// "START_PENDING 1 3000" for each status report, in order.
Lines Statuses(const json& report) {
  Lines lines;
  for (const json& status : report.at("service_status")) {
    std::string state = status.at("state");
    // Cuts the "SERVICE_" prefix, so a RUNNING report with checkpoint 0 and wait hint 0 becomes
    // "RUNNING 0 0". A state shorter than the prefix would make substr throw.
    lines.push_back(state.substr(std::string("SERVICE_").size()) + " " +
                    std::to_string(status.at("checkpoint").get<unsigned>()) + " " +
                    std::to_string(status.at("wait_hint").get<unsigned>()));
  }
  return lines;
}

// "control result handler|manager" for each control sent.
Lines Controls(const json& report) {
  Lines lines;
  for (const json& c : report.at("control_results")) {
    // A control that did not reach the handler is marked "manager": its result was given without
    // the service being asked.
    lines.push_back(std::to_string(c.at("control").get<unsigned>()) + " " +
                    std::to_string(c.at("result").get<unsigned>()) +
                    (c.at("reached_handler").get<bool>() ? " handler" : " manager"));
  }
  return lines;
}

// Each Application log event as its two strings, "FERROSVC error: N | caller's text".
Lines Failures(const json& report) {
  Lines lines;
  for (const json& event : report.at("application_log")) {
    // Checked here so that each test comparing failures also checks the type and id of every
    // event, without repeating it.
    EXPECT_EQ(event.at("type"), "error");
    EXPECT_EQ(event.at("event_id"), 0);
    lines.push_back(event.at("strings").at(0).get<std::string>() + " | " +
                    event.at("strings").at(1).get<std::string>());
  }
  return lines;
}

// The exit codes of the SERVICE_STOPPED reports.
std::vector<unsigned> ExitCodes(const json& report) {
  std::vector<unsigned> codes;
  for (const json& status : report.at("service_status")) {
    // One code for each stop, in order; a run that never reports SERVICE_STOPPED gives an empty
    // list.
    if (status.at("state") == "SERVICE_STOPPED") codes.push_back(status.at("exit_code"));
  }
  return codes;
}

// The checkpoint rises with each pending report and falls back to 0 once the service runs. kStop
// carries on at 5, so it fits only after a whole kStart.
const Lines kStart = {"START_PENDING 1 3000", "START_PENDING 2 3000", "START_PENDING 3 3000",
                      "START_PENDING 4 3000", "RUNNING 0 0"};
const Lines kStop = {"STOP_PENDING 5 3000", "STOPPED 0 0"};

// Takes `lines` by value, so kStart and kStop stay as they are, and calls can be nested to spell
// out longer runs.
Lines Then(Lines lines, const Lines& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The line break is "\r\n\n" exactly as the box's text has it; the comparison is by equality, so
// it must not be tidied.
const std::string kSpeedMismatch3 =
    "The adapter in slot 3 cannot be powered on because of a PCI bus-to-adapter speed "
    "mismatch.\r\n\nRemove the adapter from the slot.";

TEST(ServiceExamples, InterrogateInEachStateAndControlsTheServiceDoesNotKnow) {
  const json report = Report("40-service-controls");
  // Two controls reach the handler before the stop, but only one more RUNNING report follows. The
  // interrogate after the stop is answered with the next checkpoint, 6, and a wait hint of 0. The
  // run ends while the stop is still pending, so no STOPPED appears.
  EXPECT_EQ(Statuses(report),
            Then(kStart, {"RUNNING 0 0", "STOP_PENDING 5 3000", "STOP_PENDING 6 0"}));
  // In Win32's numbering 1 is stop and 4 is interrogate. Control 200 lies in the user-defined
  // range and is passed to the handler, which does not know it; 2 (pause) and 300 are turned away
  // before they get there.
  EXPECT_EQ(Controls(report), (Lines{"4 0 handler", "200 120 handler", "2 1052 manager",
                                     "300 87 manager", "1 0 handler", "4 0 handler"}));
  // Just one event: the controls the manager refused never reached the code that logs.
  EXPECT_EQ(Failures(report), Lines{"FERROSVC error: 0 | Invalid control code..."});
}

TEST(ServiceExamples, EachStartIsAFreshProcess) {
  const json report = Report("41-service-stopped-and-started");
  // The second life's re-report after the notification comes before its stop.
  EXPECT_EQ(Statuses(report),
            Then(Then(kStart, kStop), Then(Then(kStart, {"RUNNING 0 0"}), kStop)));
  // Win32 error 1062 says the service is not started: the interrogate falls between the two lives.
  // Error 1056 below is its counterpart, a start asked of a service already running.
  EXPECT_EQ(Controls(report), (Lines{"1 0 handler", "4 1062 manager", "1 0 handler"}));
  EXPECT_EQ(report.at("steps").at(4).at("outcome"), "start refused: error 1056");
  ASSERT_EQ(report.at("popups").size(), 1u);
  EXPECT_EQ(report.at("popups").at(0).at("shown_step"), 5);
  EXPECT_EQ(report.at("popups").at(0).at("dismissed_step"), 6);
  // Each life opened the device anew.
  int opens = 0;
  for (const json& io : report.at("io")) {
    // The comparison adds 1 for each open that succeeded; failed opens and other kinds of I/O add
    // nothing.
    opens += io.at("kind") == "open" && io.at("win32_error") == 0;
  }
  EXPECT_EQ(opens, 2);
}

TEST(ServiceExamples, WithoutTheDeviceTheServiceRunsAndStopsWithTheOpensError) {
  const json report = Report("42-service-without-the-alert-device");
  EXPECT_EQ(Statuses(report), Then(kStart, kStop));
  EXPECT_EQ(Failures(report), Lines{"FERROSVC error: 2 | Failed to create file handle"});
  // The error of the failed open, 2, is kept until the stop and becomes the exit code. Until then
  // the service reports RUNNING like any other, so the status lines alone would not show the
  // failure.
  EXPECT_EQ(ExitCodes(report), std::vector<unsigned>{2});
  EXPECT_TRUE(report.at("notifications").empty());
  EXPECT_TRUE(report.at("popups").empty());
}

TEST(ServiceExamples, ARefusedRegistrationLeavesTheServiceRunningBlind) {
  const json report = Report("43-service-registration-refused");
  EXPECT_EQ(Statuses(report), Then(kStart, kStop));
  EXPECT_EQ(Failures(report), Lines{"FERROSVC error: 8 | Failed to register for notify"});
  EXPECT_EQ(ExitCodes(report), std::vector<unsigned>{8});
  // The notification itself took place and is recorded; it is the empty list of deliveries that
  // shows the service was not registered to hear it.
  ASSERT_EQ(report.at("notifications").size(), 1u);
  EXPECT_TRUE(report.at("notifications").at(0).at("delivered").empty());
  EXPECT_TRUE(report.at("popups").empty());
  EXPECT_TRUE(report.at("device_events").empty());
}

TEST(ServiceExamples, OneBoxAtATimeAndFaultsMeanwhileAreNotQueued) {
  const json report = Report("44-service-one-box-at-a-time");
  const json& popups = report.at("popups");
  // Five faults but two boxes: a fault that comes while a box is up gets none, and is not shown
  // later either. The second box appears at step 6, after the first was dismissed at step 4.
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(popups.at(0).at("text"), kSpeedMismatch3);
  EXPECT_EQ(popups.at(0).at("dismissed_step"), 4);
  EXPECT_EQ(popups.at(1).at("text"),
            "The adapter in hotplug slot 15 has a power fault.\r\n\n"
            "Remove the adapter from the slot.");
  EXPECT_EQ(popups.at(1).at("shown_step"), 6);
  EXPECT_EQ(popups.at(1).at("dismissed_step"), 7);
  // Every fault reached the handler, which re-reported the state for each.
  ASSERT_EQ(report.at("device_events").size(), 5u);
  for (const json& event : report.at("device_events")) EXPECT_TRUE(event.at("delivered"));
  // Lines(5, ...) with parentheses makes five equal entries, one for each device event.
  EXPECT_EQ(Statuses(report), Then(Then(kStart, Lines(5, "RUNNING 0 0")), kStop));
  EXPECT_EQ(report.at("steps").at(8).at("outcome"), "nothing to dismiss: no box is on the screen");
}

TEST(ServiceExamples, AStopWithABoxUpDoesNotWaitForTheOperator) {
  const json report = Report("45-service-stop-with-a-box-up");
  EXPECT_EQ(Statuses(report), Then(Then(kStart, {"RUNNING 0 0"}), kStop));
  ASSERT_EQ(report.at("popups").size(), 1u);
  // Null because no operator dismissed the box. That it went away is recorded separately, in
  // closed_step.
  EXPECT_TRUE(report.at("popups").at(0).at("dismissed_step").is_null());
  EXPECT_EQ(report.at("popups").at(0).at("closed_step"), 2);
  EXPECT_EQ(report.at("steps").at(3).at("outcome"), "nothing to dismiss: no box is on the screen");
  // The second notification finds no recipient, as the service has stopped by then.
  EXPECT_TRUE(report.at("notifications").at(1).at("delivered").empty());
}

TEST(ServiceExamples, NotificationsWhileStopPendingAreDropped) {
  const json report = Report("46-service-stop-pending-drops-notifications");
  // Each of the two notifications draws one more pending report: the checkpoint goes on to 6 and
  // 7, with a wait hint of 0. There is no STOPPED line because the run ends before the stop does.
  EXPECT_EQ(Statuses(report),
            Then(kStart, {"STOP_PENDING 5 3000", "STOP_PENDING 6 0", "STOP_PENDING 7 0"}));
  ASSERT_EQ(report.at("notifications").size(), 2u);
  for (const json& n : report.at("notifications")) {
    ASSERT_EQ(n.at("delivered").size(), 1u);
    EXPECT_EQ(n.at("delivered").at(0).at("recipient"), "FERROSVC");
    // The notifications were handed over, so it is the service that drops them: its handler
    // answers with a status report and no box follows.
    EXPECT_TRUE(n.at("delivered").at(0).at("handed_to_handler"));
  }
  EXPECT_TRUE(report.at("popups").empty());
}

}  // namespace

TEST(ServiceExamples, TheServiceHearsEachStepOfTheAlertDeviceRemoval) {
  const json report = Report("47-service-hears-the-alert-device-removal");
  // "step event_type handed-over" for each handle event; none is a custom one.
  Lines events;
  for (const json& e : report.at("device_events")) {
    EXPECT_EQ(e.at("service"), "FERROSVC");
    events.push_back(std::to_string(e.at("step").get<int>()) + " " +
                     e.at("event_type").get<std::string>() +
                     (e.at("delivered").get<bool>() ? " delivered" : " dropped"));
  }
  // In Win32's device events 0x8001 asks whether the device may be removed, 0x8002 calls that off
  // and 0x8004 says it is gone. The sequence is therefore a removal asked for and cancelled, then
  // one asked for and completed.
  EXPECT_EQ(events, (Lines{"1 0x8001 delivered", "2 0x8002 delivered", "3 0x8001 delivered",
                           "4 0x8004 delivered"}));
  // The service accepts both queries: every step plays as asked, and the service stays running
  // (its handler re-reports after each event).
  for (int step = 1; step <= 4; ++step) EXPECT_EQ(report.at("steps").at(step).at("outcome"), "");
  // One RUNNING for each of the four events and no stop: losing the device does not end the
  // service.
  EXPECT_EQ(Statuses(report), Then(kStart, Lines(4, "RUNNING 0 0")));
  // The driver is gone: the firmware's notify reaches no driver and nothing reaches the service.
  EXPECT_EQ(report.at("steps").at(5).at("outcome"),
            "dropped: no driver is registered for the hot-plug controller's notifications");
  EXPECT_TRUE(report.at("notifications").empty());
}
