// The report's user-mode records: the service's status reports, the controls sent to it, the
// Application log and the boxes the operator saw.
#pragma once

#include "report/report.h"

namespace ferro::sim {

// `service_status`: every SetServiceStatus, in order.
ReportJson ServiceStatusJson();
// `control_results`: every control sent through the service control manager.
ReportJson ControlResultsJson();
// `application_log`: every ReportEventW.
ReportJson ApplicationLogJson();
// `popups`: every message box, in the order shown.
ReportJson PopupsJson();

// "SERVICE_RUNNING"; an unknown state as a number.
std::string ServiceStateName(uint32_t state);

}  // namespace ferro::sim
