/*
 * Reads ferronote's device extension out of the driver's memory and turns it into JSON for the
 * report or a compact view for the timeline. Both paths find the extension through one size and
 * address check and walk the held requests with one shared function. That walk writes addresses as
 * the report's text, and the timeline path parses the text back into numbers. No state is kept
 * between calls, so a result describes the moment of the call.
 */
#include "report/alert_extension.h"

#include <set>

#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "report/arena_view.h"
#include "report/names.h"
// Last: the driver's header brings the driver-side names of the wide formatting routines.
#include "alert.h"

namespace ferro::sim {
namespace {

std::string PowerName(const char* prefix, int state) {
  if (state == 0) return std::string(prefix) + "Unspecified";
  return std::string(prefix) + std::to_string(state);
}

std::string SystemStateName(SYSTEM_POWER_STATE state) {
  // Indexed by the enum value, so the order must follow SYSTEM_POWER_STATE. A value past the last
  // name, as a corrupted extension may hold, is shown as its number: 9 gives "9".
  static const char* const names[] = {"PowerSystemUnspecified", "PowerSystemWorking",
                                      "PowerSystemSleeping1",   "PowerSystemSleeping2",
                                      "PowerSystemSleeping3",   "PowerSystemHibernate",
                                      "PowerSystemShutdown"};
  if (state >= 0 && static_cast<std::size_t>(state) < std::size(names)) return names[state];
  return std::to_string(static_cast<int>(state));
}

std::string DeviceStateName(DEVICE_POWER_STATE state) {
  if (state == PowerDeviceUnspecified) return "PowerDeviceUnspecified";
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) return PowerName("PowerDeviceD", state - 1);
  return std::to_string(static_cast<int>(state));
}

// The held requests by the list that links them; a broken link ends the list with an error.
ReportJson HeldRequests(const ALERT_DEVICE_EXTENSION& e, const LIST_ENTRY* head) {
  ReportJson held = ReportJson::array();
  std::set<const void*> seen;
  // In an empty queue Flink points back at the head, so the loop is not entered and the array
  // stays empty. A null Flink is not the head; it fails the address check and leaves one error
  // entry.
  const LIST_ENTRY* entry = e.PendingQueue.Flink;
  while (entry != head) {
    const auto* link = ArenaObject<LIST_ENTRY>(entry);
    const PIRP irp = link ? CONTAINING_RECORD(const_cast<LIST_ENTRY*>(entry), IRP, Tail.Overlay.ListEntry)
                          : nullptr;
    // The checks run before any field of the request is read. `seen` stops a list that loops
    // without passing the head: A → B → A gives two requests, then an error entry for the second
    // A.
    if (!link || !ArenaObject<IRP>(irp) || !seen.insert(entry).second) {
      held.push_back(JsonObject("entry", PointerText(entry),
                                "error", link ? "the list comes back to this entry" : "not a valid address"));
      break;
    }
    ReportJson request;
    request["irp"] = PointerText(irp);
    // CurrentLocation starts at StackCount + 1 and counts down as the request is passed on, so
    // above StackCount there is no current stack location to read.
    if (irp->CurrentLocation <= irp->StackCount) {
      const PIO_STACK_LOCATION location = irp->Tail.Overlay.CurrentStackLocation;
      if (ArenaObject<IO_STACK_LOCATION>(location)) {
        request["major"] = MajorName(location->MajorFunction);
        request["file_object"] = PointerText(location->FileObject);
      }
    }
    request["cancel"] = irp->Cancel != 0;
    held.push_back(std::move(request));
    entry = link->Flink;
  }
  return held;
}

// The alert driver's extension of a device, when the device has one that large: a module that
// only bears the driver's name (a test's stand-in) is not read past its own extension.
const ALERT_DEVICE_EXTENSION* ExtensionOf(PDEVICE_OBJECT device) {
  // A device object's Size counts the object together with its extension, so this proves the room
  // is there before the arena check looks at the address.
  if (device == nullptr || device->Size < sizeof(DEVICE_OBJECT) + sizeof(ALERT_DEVICE_EXTENSION)) {
    return nullptr;
  }
  return ArenaObject<ALERT_DEVICE_EXTENSION>(device->DeviceExtension);
}

}  // namespace

ReportJson AlertExtensionJson(PDEVICE_OBJECT device, bool whole) {
  const auto* e = ExtensionOf(device);
  // The result is then a JSON null, not an empty object, so a caller can tell a missing extension
  // from an idle one.
  if (!e) return nullptr;
  if (!whole) {
    return JsonObject("Started", e->Started != 0, "HoldNewRequests", e->HoldNewRequests != 0, "PendingQueue",
                      HeldRequests(*e, &e->PendingQueue));
  }
  return JsonObject("Started", e->Started != 0,
                    "Removed", e->Removed != 0,
                    "HoldNewRequests", e->HoldNewRequests != 0,
                    "PendingQueue", HeldRequests(*e, &e->PendingQueue),
                    "QueueLock", e->QueueLock != 0 ? "held" : "free",
                    "Self", PointerText(e->Self),
                    "Pdo", PointerText(e->Pdo),
                    "LowerDevice", PointerText(e->LowerDevice),
                    "RemoveEvent", e->RemoveEvent.Header.SignalState != 0 ? "signalled" : "not signalled",
                    "IdleEvent", e->IdleEvent.Header.SignalState != 0 ? "signalled" : "not signalled",
                    "OutstandingIo", e->OutstandingIo,
                    "CurrentSystemState", SystemStateName(e->CurrentSystemState),
                    "CurrentDeviceState", DeviceStateName(e->CurrentDeviceState));
}

std::optional<StepRecord::AlertDevice> CurrentAlertDevice() {
  for (PDEVICE_OBJECT device : kernel::LiveDevices()) {
    const kernel::Module* module = kernel::ModuleOfDriver(device->DriverObject);
    // The first live device that belongs to the module and has a readable extension is the one
    // described; the search goes no further.
    if (!module || module->name != "ferronote") continue;
    const auto* e = ExtensionOf(device);
    if (!e) continue;
    StepRecord::AlertDevice view;
    view.started = e->Started;
    view.removed = e->Removed;
    view.hold_new_requests = e->HoldNewRequests;
    view.outstanding_io = e->OutstandingIo;
    for (const ReportJson& held : HeldRequests(*e, &e->PendingQueue)) {
      // The entry that marks a broken list has no "irp" key and is left out, so the view holds
      // only the requests reached before the break. Base 16 accepts the text with or without a 0x
      // prefix.
      if (held.contains("irp")) view.held.push_back(std::stoul(held["irp"].get<std::string>(), nullptr, 16));
    }
    return view;
  }
  return std::nullopt;
}

}  // namespace ferro::sim
