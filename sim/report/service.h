// The report's user-mode records: the service's status reports, the controls sent to it, the
// Application log and the boxes the operator saw.
#pragma once

#include <vector>

#include "report/report.h"
#include "win32/devnotify.h"

namespace ferro::sim {

// Each list whole, or with `whole` false only the entries a quiet timeline shows (its problems):
// the status reports refused, the controls that failed, the errors of the Application log and
// the device events not handed over.

// `service_status`: every SetServiceStatus, in order.
ReportJson ServiceStatusJson(bool whole = true);
// `control_results`: every control sent through the service control manager.
ReportJson ControlResultsJson(bool whole = true);
// `application_log`: every ReportEventW.
ReportJson ApplicationLogJson(bool whole = true);
// `popups`: every message box, in the order shown.
ReportJson PopupsJson();

// `device_events`: every device event the platform built for a service's registration, custom
// notifications and removal events alike, with the DEV_BROADCAST_HANDLE it carried.
ReportJson DeviceEventsJson(bool whole = true);

// The recipients of each target-device-change notification (`notifications[].delivered`): the
// PnP manager's registrations it reached, each with the service that registered and the
// broadcast bytes the service received. Notifications are asked for in the order they were
// reported, so that a registration's deliveries are matched with its device events in order.
class NotificationRecipients {
 public:
  NotificationRecipients();
  ReportJson Delivered(const std::vector<int>& registrations);

 private:
  std::vector<win32::DeviceEventDelivery> events_;
  std::vector<bool> matched_;
};

// "SERVICE_RUNNING"; an unknown state as a number.
std::string ServiceStateName(uint32_t state);

}  // namespace ferro::sim
