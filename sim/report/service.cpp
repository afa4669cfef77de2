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
    default: return "success";
  }
}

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

ReportJson ServiceStatusJson() {
  ReportJson reports = ReportJson::array();
  for (const win32::StatusReport& report : win32::StatusHistory()) {
    const SERVICE_STATUS& status = report.status;
    // Member by member: an object literal builds a pair array per member first.
    ReportJson entry = ReportJson::object();
    entry["step"] = report.step;
    entry["service"] = report.service;
    entry["state"] = ServiceStateName(status.dwCurrentState);
    entry["checkpoint"] = status.dwCheckPoint;
    entry["wait_hint"] = status.dwWaitHint;
    entry["controls_accepted"] = status.dwControlsAccepted;
    entry["exit_code"] = status.dwWin32ExitCode;
    entry["error"] = report.error;
    entry["sequence"] = report.place.after;
    entry["sub_sequence"] = report.place.sub;
    reports.push_back(std::move(entry));
  }
  return reports;
}

ReportJson ControlResultsJson() {
  ReportJson results = ReportJson::array();
  for (const win32::ControlRecord& record : win32::ControlResults()) {
    ReportJson entry = ReportJson::object();
    entry["step"] = record.step;
    entry["service"] = record.service;
    entry["control"] = record.control;
    entry["result"] = record.result;
    entry["reached_handler"] = record.reached_handler;
    entry["sequence"] = record.place.after;
    entry["sub_sequence"] = record.place.sub;
    results.push_back(std::move(entry));
  }
  return results;
}

ReportJson ApplicationLogJson() {
  ReportJson log = ReportJson::array();
  for (const win32::ApplicationEvent& event : win32::ApplicationLog()) {
    ReportJson strings = ReportJson::array();
    for (const std::u16string& text : event.strings) strings.push_back(Utf8(text));
    ReportJson entry = ReportJson::object();
    entry["step"] = event.step;
    entry["source"] = Utf8(event.source);
    entry["type"] = EventTypeName(event.type);
    entry["event_id"] = event.event_id;
    entry["category"] = event.category;
    entry["strings"] = std::move(strings);
    entry["sequence"] = event.place.after;
    entry["sub_sequence"] = event.place.sub;
    log.push_back(std::move(entry));
  }
  return log;
}

ReportJson DeviceEventsJson() {
  ReportJson events = ReportJson::array();
  for (const win32::DeviceEventDelivery& event : win32::DeviceEventDeliveries()) {
    ReportJson entry = ReportJson::object();
    entry["step"] = event.step;
    entry["service"] = event.service;
    entry["notify_handle"] = HexAddress(event.notify_handle);
    entry["registration"] = event.kernel_registration;
    entry["event_type"] = HexNumber(event.event_type);
    entry["broadcast"] = HexBytes(event.broadcast);
    entry["delivered"] = event.delivered;
    entry["sequence"] = event.place.after;
    entry["sub_sequence"] = event.place.sub;
    events.push_back(std::move(entry));
  }
  return events;
}

NotificationRecipients::NotificationRecipients()
    : events_(win32::DeviceEventDeliveries()), matched_(events_.size(), false) {}

ReportJson NotificationRecipients::Delivered(const std::vector<int>& registrations) {
  ReportJson delivered = ReportJson::array();
  for (int registration : registrations) {
    ReportJson recipient = {{"registration", registration},
                            {"recipient", nullptr},
                            {"broadcast", nullptr},
                            {"handed_to_handler", false}};
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const win32::DeviceEventDelivery& event = events_[i];
      if (matched_[i] || event.event_type != DBT_CUSTOMEVENT ||
          static_cast<int>(event.kernel_registration) != registration) {
        continue;
      }
      matched_[i] = true;
      recipient["recipient"] = event.service;
      recipient["broadcast"] = HexBytes(event.broadcast);
      recipient["handed_to_handler"] = event.delivered;
      break;
    }
    delivered.push_back(std::move(recipient));
  }
  return delivered;
}

ReportJson PopupsJson() {
  ReportJson popups = ReportJson::array();
  for (const win32::MessageBoxRecord& box : win32::MessageBoxes()) {
    ReportJson entry = ReportJson::object();
    entry["step"] = box.shown_step;
    entry["caption"] = Utf8(box.caption);
    entry["text"] = Utf8(box.text);
    entry["style"] = HexCode(box.style);
    entry["shown_step"] = box.shown_step;
    entry["dismissed_step"] = StepOrNull(box.dismissed_step);
    entry["closed_step"] = StepOrNull(box.closed_step);
    entry["sequence"] = box.place.after;
    entry["sub_sequence"] = box.place.sub;
    entry["gone_sequence"] = box.gone_place ? ReportJson(box.gone_place->after) : ReportJson();
    entry["gone_sub_sequence"] = box.gone_place ? ReportJson(box.gone_place->sub) : ReportJson();
    popups.push_back(std::move(entry));
  }
  return popups;
}

}  // namespace ferro::sim
