/*
 * Copies the win32 layer's records of a run into JSON arrays, one builder per list. Entries keep
 * the order of the records, and each carries its step and the two numbers of its place, which the
 * timeline uses to set it among other events. With `whole` false a builder drops the entries that
 * went well. NotificationRecipients works the other way round: it starts from the registrations a
 * notification reached and looks for the device event that each one caused, remembering which
 * events are already taken.
 */
#include "report/service.h"

#include "kernel/resources.h"
#include "report/hex.h"
#include "win32/system.h"
#include "win32api/windows.h"

namespace ferro::sim {
namespace {

std::string Utf8(const std::u16string& text) { return kernel::ToUtf8(text); }

const char* EventTypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit_success";
    case EVENTLOG_AUDIT_FAILURE: return "audit_failure";
    // EVENTLOG_SUCCESS is 0 and ends up here, together with any value not listed above.
    default: return "success";
  }
}

// Null stands for something that has not happened, which a step number could not express.
ReportJson StepOrNull(const std::optional<int>& step) {
  return step ? ReportJson(*step) : ReportJson(nullptr);
}

}  // namespace

std::string ServiceStateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return "SERVICE_PAUSED";
    default: return std::to_string(state);
  }
}

ReportJson ServiceStatusJson(bool whole) {
  ReportJson reports = ReportJson::array();
  for (const win32::StatusReport& report : win32::StatusHistory()) {
    // A nonzero error means the status report was refused. Accepted reports are left out of a
    // quiet list, even one that says the service stopped with a failing exit code.
    if (!whole && report.error == 0) continue;
    const SERVICE_STATUS& status = report.status;
    reports.push_back(JsonObject("step", report.step,
                                 "service", report.service,
                                 "state", ServiceStateName(status.dwCurrentState),
                                 "checkpoint", status.dwCheckPoint,
                                 "wait_hint", status.dwWaitHint,
                                 "controls_accepted", status.dwControlsAccepted,
                                 "exit_code", status.dwWin32ExitCode,
                                 "error", report.error,
                                 "sequence", report.place.after,
                                 "sub_sequence", report.place.sub));
  }
  return reports;
}

ReportJson ControlResultsJson(bool whole) {
  ReportJson results = ReportJson::array();
  for (const win32::ControlRecord& record : win32::ControlResults()) {
    if (!whole && record.result == 0) continue;
    results.push_back(JsonObject("step", record.step,
                                 "service", record.service,
                                 "control", record.control,
                                 "result", record.result,
                                 "reached_handler", record.reached_handler,
                                 "sequence", record.place.after,
                                 "sub_sequence", record.place.sub));
  }
  return results;
}

ReportJson ApplicationLogJson(bool whole) {
  ReportJson log = ReportJson::array();
  for (const win32::ApplicationEvent& event : win32::ApplicationLog()) {
    // Only the error type passes in a quiet list; warnings and failed audits are dropped.
    if (!whole && event.type != EVENTLOG_ERROR_TYPE) continue;
    ReportJson strings = ReportJson::array();
    for (const std::u16string& text : event.strings) strings.push_back(Utf8(text));
    log.push_back(JsonObject("step", event.step,
                             "source", Utf8(event.source),
                             "type", EventTypeName(event.type),
                             "event_id", event.event_id,
                             "category", event.category,
                             "strings", std::move(strings),
                             "sequence", event.place.after,
                             "sub_sequence", event.place.sub));
  }
  return log;
}

ReportJson DeviceEventsJson(bool whole) {
  ReportJson events = ReportJson::array();
  for (const win32::DeviceEventDelivery& event : win32::DeviceEventDeliveries()) {
    // A quiet list keeps just the events that were not handed over.
    if (!whole && event.delivered) continue;
    events.push_back(JsonObject("step", event.step,
                                "service", event.service,
                                "notify_handle", HexAddress(event.notify_handle),
                                "registration", event.kernel_registration,
                                "event_type", HexNumber(event.event_type),
                                "broadcast", HexBytes(event.broadcast),
                                "delivered", event.delivered,
                                "sequence", event.place.after,
                                "sub_sequence", event.place.sub));
  }
  return events;
}

// Works on its own copy of the deliveries, so events recorded later are not seen. `matched_` holds
// one flag per event and takes its size from `events_`, which must therefore stay declared before
// it.
NotificationRecipients::NotificationRecipients()
    : events_(win32::DeviceEventDeliveries()), matched_(events_.size(), false) {}

// Gives each registration the first custom event of its own that no earlier call has taken. With
// events for registrations 5, 7 and 5, a call with {5, 7} takes the first two and the next call
// with {5} takes the third. Calls therefore have to follow the order of the notifications, one
// call for each; asking again for the same notification would use up the next one's event.
ReportJson NotificationRecipients::Delivered(const std::vector<int>& registrations) {
  ReportJson delivered = ReportJson::array();
  for (int registration : registrations) {
    // These values remain when no event is left for the registration, so the entry still shows
    // that it was reached.
    ReportJson recipient = JsonObject("registration", registration,
                                      "recipient", nullptr,
                                      "broadcast", nullptr,
                                      "handed_to_handler", false);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const win32::DeviceEventDelivery& event = events_[i];
      // Removal events can carry the same registration number but do not stem from a custom
      // notification, so they must not use up a match.
      if (matched_[i] || event.event_type != DBT_CUSTOMEVENT ||
          static_cast<int>(event.kernel_registration) != registration) {
        continue;
      }
      matched_[i] = true;
      recipient["recipient"] = event.service;
      recipient["broadcast"] = HexBytes(event.broadcast);
      // An event that was not handed over still counts as the match: the recipient is named and
      // this is false.
      recipient["handed_to_handler"] = event.delivered;
      break;
    }
    delivered.push_back(std::move(recipient));
  }
  return delivered;
}

// There is no quiet form. The gone_ keys hold the place at which the box disappeared and are null
// while it is still up, as the step it was dismissed or closed in would be.
ReportJson PopupsJson() {
  ReportJson popups = ReportJson::array();
  for (const win32::MessageBoxRecord& box : win32::MessageBoxes()) {
    popups.push_back(JsonObject("step", box.shown_step,
                                "caption", Utf8(box.caption),
                                "text", Utf8(box.text),
                                "style", HexCode(box.style),
                                "shown_step", box.shown_step,
                                "dismissed_step", StepOrNull(box.dismissed_step),
                                "closed_step", StepOrNull(box.closed_step),
                                "sequence", box.place.after,
                                "sub_sequence", box.place.sub,
                                "gone_sequence", box.gone_place ? ReportJson(box.gone_place->after) : ReportJson(),
                                "gone_sub_sequence", box.gone_place ? ReportJson(box.gone_place->sub) : ReportJson()));
  }
  return popups;
}

}  // namespace ferro::sim
