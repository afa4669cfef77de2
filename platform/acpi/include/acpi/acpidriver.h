// The ACPI driver as the platform and the simulator see it: its entry, the ACPI root's PDO (a
// root device that reports the firmware-described hot-plug controller), the firmware's Notify
// on the controller, the faults a scenario can inject, and what happened, for reports.
//
// The controller's PDO answers IRP_MN_QUERY_INTERFACE for GUID_ACPI_INTERFACE_STANDARD (Size at
// least 44, Version 1) with an interface whose Context is the PDO. One notification handler at
// a time may be registered; a second registration is refused with STATUS_UNSUCCESSFUL until the
// first is withdrawn. Notify calls the handler at DISPATCH_LEVEL, one notification at a time,
// and UnregisterForDeviceNotifications does not return while a call is under way. Requests
// other than PnP and power are completed at once with STATUS_INVALID_DEVICE_REQUEST.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acpiapi/acpi.h"
#include "kapi/kernel.h"

namespace acpi {

// For kernel::CreateBuiltinDriver("acpi", AcpiDriverEntry).
NTSTATUS NTAPI AcpiDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Makes the ACPI root's PDO (hand it to the PnP manager as a root device); its BusRelations
// report the hot-plug controller when the firmware describes one. One root at a time; the PDOs
// belong to the driver until the kernel shuts down.
PDEVICE_OBJECT CreateRootPdo(PDRIVER_OBJECT acpi_driver, bool hotplug_controller);

bool IsRootPdo(PDEVICE_OBJECT device);
bool IsControllerPdo(PDEVICE_OBJECT device);
// "hotplug-controller" for the controller's PDO; nothing for other devices.
std::optional<std::string> DescribePdo(PDEVICE_OBJECT device);
// The controller's PDO, or nullptr when the firmware describes none.
PDEVICE_OBJECT ControllerPdo();

// The firmware raises a Notify with this value on the controller.
enum class NotifyResult { Delivered, Dropped, NoController };
NotifyResult Notify(ULONG value);

// Faults for the next `count` uses: the interface query fails (STATUS_INSUFFICIENT_RESOURCES),
// or RegisterForDeviceNotifications refuses (STATUS_UNSUCCESSFUL).
void FailInterfaceQueries(int count);
void FailRegistrations(int count);

// ---- For reports and tests ----------------------------------------------------------------
struct NotifyRecord {
  int step = -1;
  ULONG value = 0;
  bool delivered = false;  // false: no handler was registered, the notification was dropped
  std::string handler;     // "module!Routine" of the handler called
  uint64_t sequence = 0;   // kernel::NextSequence() as the firmware notified
};
std::vector<NotifyRecord> Notifications();

enum class RegistrationAction { Registered, Refused, Unregistered, QueryFailed };
const char* ActionName(RegistrationAction action);  // "registered", "refused", ...
struct RegistrationRecord {
  int step = -1;
  RegistrationAction action = RegistrationAction::Registered;
  std::string handler;      // "module!Routine"
  NTSTATUS status = 0;      // what the call returned (STATUS_SUCCESS for an unregistration)
  bool injected = false;    // a fault the scenario asked for
  uint64_t sequence = 0;    // kernel::NextSequence() when it was recorded
};
std::vector<RegistrationRecord> Registrations();

// Interface references handed out and not given back.
long InterfaceReferences();
// Whether a handler is registered now.
bool HandlerRegistered();
// The handler registered now and its context (both null when none), for tests that call it the
// way the firmware's event handling does.
struct RegisteredCallback {
  PDEVICE_NOTIFY_CALLBACK routine = nullptr;
  PVOID context = nullptr;
};
RegisteredCallback RegisteredHandler();

}  // namespace acpi
