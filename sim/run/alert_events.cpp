/*
 * Plays the scenario events aimed at the hot-plug controller and turns each outcome into a
 * sentence for the player. A firmware notify goes to the ACPI side, which tells whether a driver
 * received it. A PnP request is first checked against the state of the machine, then sent through
 * the PnP manager's removal calls or as a single request with its minor code. One flag, kept
 * between events, remembers an accepted query-remove and decides how the next remove or cancel is
 * sent.
 */
#include "run/alert_events.h"

#include "acpi/acpidriver.h"
#include "kernel/pnp.h"
#include "report/names.h"

namespace ferro::sim {
namespace {

namespace sc = scenario;

const char* RequestName(sc::AlertRequest request) {
  switch (request) {
    case sc::AlertRequest::QueryStop: return "query_stop";
    case sc::AlertRequest::CancelStop: return "cancel_stop";
    case sc::AlertRequest::Stop: return "stop";
    case sc::AlertRequest::Start: return "start";
    case sc::AlertRequest::QueryRemove: return "query_remove";
    case sc::AlertRequest::CancelRemove: return "cancel_remove";
    case sc::AlertRequest::Remove: return "remove";
    case sc::AlertRequest::SurpriseRemove: return "surprise_remove";
  }
  return "?";
}

// AlertDevice comes here only for the stop and start requests and for a cancel_remove with no
// accepted query before it; the other removal requests have calls of their own.
uint8_t MinorOf(sc::AlertRequest request) {
  switch (request) {
    case sc::AlertRequest::QueryStop: return IRP_MN_QUERY_STOP_DEVICE;
    case sc::AlertRequest::CancelStop: return IRP_MN_CANCEL_STOP_DEVICE;
    case sc::AlertRequest::Stop: return IRP_MN_STOP_DEVICE;
    case sc::AlertRequest::Start: return IRP_MN_START_DEVICE;
    case sc::AlertRequest::QueryRemove: return IRP_MN_QUERY_REMOVE_DEVICE;
    case sc::AlertRequest::CancelRemove: return IRP_MN_CANCEL_REMOVE_DEVICE;
    case sc::AlertRequest::Remove: return IRP_MN_REMOVE_DEVICE;
    case sc::AlertRequest::SurpriseRemove: return IRP_MN_SURPRISE_REMOVAL;
  }
  return IRP_MN_QUERY_STOP_DEVICE;
}

}  // namespace

std::string AlertEvents::Notify(const sc::NotifyEvent& event) {
  if (!machine_.powered_on()) return "not played: the machine is not powered on";
  switch (acpi::Notify(event.value.value)) {
    case acpi::NotifyResult::Delivered:
      return "";
    case acpi::NotifyResult::Dropped:
      return "dropped: no driver is registered for the hot-plug controller's notifications";
    case acpi::NotifyResult::NoController:
      return "not played: this machine has no hot-plug controller";
  }
  return "";
}

// The conditions are tested in order and the first that fails gives the message; the request is
// then not sent and the query flag keeps its value.
std::string AlertEvents::AlertDevice(const sc::AlertDeviceEvent& event) {
  const sc::AlertRequest request = event.request.value;
  const std::string name = RequestName(request);
  const kernel::pnp::NodeId node = machine_.ControllerNode();
  if (node == 0) return "not played: this machine has no hot-plug controller";
  if (!machine_.alert_driver_loaded()) return "not played: ferronote is not installed";
  const kernel::pnp::NodeState state = kernel::pnp::Node(node)->state;
  if (state != kernel::pnp::NodeState::Added && state != kernel::pnp::NodeState::Started &&
      state != kernel::pnp::NodeState::Stopped) {
    return "not played: the hot-plug controller is " + std::string(kernel::pnp::StateName(state));
  }

  // The removal requests go the PnP manager's way, so that the registrations on the device's
  // files hear of them; a cancel with no query before it is sent alone.
  NTSTATUS status = STATUS_SUCCESS;
  if (request == sc::AlertRequest::SurpriseRemove) {
    status = kernel::pnp::Remove(node, kernel::pnp::RemovalKind::Surprise);
  } else if (request == sc::AlertRequest::Remove) {
    // Without a query before it, the PnP manager queries it first.
    status = remove_queried_ ? kernel::pnp::CompleteRemove(node)
                             : kernel::pnp::Remove(node, kernel::pnp::RemovalKind::Orderly);
  } else if (request == sc::AlertRequest::QueryRemove) {
    status = kernel::pnp::QueryRemove(node);
  } else if (request == sc::AlertRequest::CancelRemove && remove_queried_) {
    status = kernel::pnp::CancelRemove(node);
  } else {
    status = kernel::pnp::SendRequest(node, MinorOf(request));
  }
  // Set before the failure return below, so that a refused query also counts: the flag is then
  // false and a later remove makes its own query.
  if (request == sc::AlertRequest::QueryRemove) remove_queried_ = NT_SUCCESS(status);
  if (request == sc::AlertRequest::CancelRemove || request == sc::AlertRequest::Remove ||
      request == sc::AlertRequest::SurpriseRemove) {
    // Cleared whatever the status. After an accepted query, a first cancel_remove goes through
    // CancelRemove and a second one, finding the flag false, through SendRequest.
    remove_queried_ = false;
  }
  if (!NT_SUCCESS(status)) return name + " failed: " + StatusText(status);
  return "";
}

}  // namespace ferro::sim
