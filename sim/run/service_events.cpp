/*
 * Turns a scenario's service events into calls on the simulated service control manager, and its
 * dismissals into closing the top message box. Failures come back as text for the step's outcome.
 */
#include "run/service_events.h"

#include "win32/system.h"

namespace ferro::sim {
namespace {

namespace sc = scenario;

// A Control event's code is passed on unchanged. Start has no control code; PlayService deals with
// it before calling here.
uint32_t ControlCode(const sc::ServiceEvent& event) {
  switch (event.action.value) {
    case sc::ServiceAction::Stop: return SERVICE_CONTROL_STOP;
    case sc::ServiceAction::Interrogate: return SERVICE_CONTROL_INTERROGATE;
    case sc::ServiceAction::Control: return event.control.value;
    case sc::ServiceAction::Start: break;
  }
  return 0;
}

}  // namespace

std::string PlayService(const sc::ServiceEvent& event) {
  // What the controller got is in the report's control results; a start's answer is said here.
  if (event.action.value == sc::ServiceAction::Start) {
    const uint32_t error = win32::StartService(kAlertServiceName);
    return error == 0 ? "" : "start refused: error " + std::to_string(error);
  }
  win32::ControlService(kAlertServiceName, ControlCode(event));
  return "";
}

std::string PlayDismiss() {
  // With no box open, the event changes nothing and only leaves this remark.
  if (!win32::DismissTopMessageBox()) return "nothing to dismiss: no box is on the screen";
  return "";
}

}  // namespace ferro::sim
