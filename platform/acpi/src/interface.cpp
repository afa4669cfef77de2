// The controller's standard interface: the handler registration, the firmware's notifications
// delivered to it, and the faults a scenario can inject into both.
#include <atomic>
#include <string>
#include <mutex>

#include "internal.h"
#include "kernel/bugcheck.h"
#include "kernel/faults.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace acpi {
namespace {

// The handler and its context. `delivery` is held for the whole of a notification's call and
// for a change of handler, so that notifications come one at a time and an unregistration
// never returns while the handler it removes is still running.
struct Handler {
  std::mutex delivery;
  PDEVICE_NOTIFY_CALLBACK routine = nullptr;
  PVOID context = nullptr;
  PDEVICE_OBJECT pdo = nullptr;  // the interface's Context it was registered through
};
Handler handler;

std::mutex records_lock;
std::vector<NotifyRecord> notify_records;
std::vector<RegistrationRecord> registration_records;
std::atomic<long> references{0};
constexpr const char* kAcpiDriver = "acpi";

void Record(RegistrationRecord record) {
  record.step = kernel::CurrentStep();
  record.sequence = kernel::NextSequence();
  std::lock_guard lock(records_lock);
  registration_records.push_back(std::move(record));
}

std::string RoutineName(PDEVICE_NOTIFY_CALLBACK routine) {
  return kernel::DescribeRoutine(reinterpret_cast<const void*>(routine));
}

void NTAPI InterfaceReference(PVOID) { ++references; }
void NTAPI InterfaceDereference(PVOID) { --references; }

// General-purpose events are not wired to anything on this machine.
NTSTATUS NTAPI GpeConnectVector(PDEVICE_OBJECT, ULONG, ULONG, BOOLEAN, PGPE_SERVICE_ROUTINE, PVOID,
                          PVOID* object_context) {
  if (object_context != nullptr) *object_context = nullptr;
  return STATUS_NOT_SUPPORTED;
}
NTSTATUS NTAPI GpeDisconnectVector(PVOID) { return STATUS_NOT_SUPPORTED; }
NTSTATUS NTAPI GpeObjectRequest(PDEVICE_OBJECT, PVOID) { return STATUS_NOT_SUPPORTED; }

NTSTATUS NTAPI RegisterForDeviceNotifications(PDEVICE_OBJECT context, PDEVICE_NOTIFY_CALLBACK routine,
                                        PVOID notification_context) {
  if (!IsControllerPdo(context) || routine == nullptr) return STATUS_INVALID_PARAMETER;
  if (kernel::CheckFault(kernel::Fault::AcpiRegister, __builtin_return_address(0))) {
    Record({-1, RegistrationAction::Refused, RoutineName(routine), STATUS_UNSUCCESSFUL, true});
    return STATUS_UNSUCCESSFUL;
  }
  std::lock_guard lock(handler.delivery);
  if (handler.routine != nullptr) {
    Record({-1, RegistrationAction::Refused, RoutineName(routine), STATUS_UNSUCCESSFUL, false});
    return STATUS_UNSUCCESSFUL;
  }
  handler.routine = routine;
  handler.context = notification_context;
  handler.pdo = context;
  Record({-1, RegistrationAction::Registered, RoutineName(routine), STATUS_SUCCESS, false});
  return STATUS_SUCCESS;
}

// Also once the controller has gone: its driver withdraws on its way down the removal.
void NTAPI UnregisterForDeviceNotifications(PDEVICE_OBJECT context, PDEVICE_NOTIFY_CALLBACK routine) {
  std::lock_guard lock(handler.delivery);
  if (handler.routine == nullptr || handler.routine != routine || handler.pdo != context) return;
  handler.routine = nullptr;
  handler.context = nullptr;
  handler.pdo = nullptr;
  Record({-1, RegistrationAction::Unregistered, RoutineName(routine), STATUS_SUCCESS, false});
}

}  // namespace

NTSTATUS QueryStandardInterface(PDEVICE_OBJECT controller, PIO_STACK_LOCATION stack) {
  const auto& query = stack->Parameters.QueryInterface;
  if (query.InterfaceType == nullptr ||
      !IsEqualGUID(query.InterfaceType, &GUID_ACPI_INTERFACE_STANDARD))
    return STATUS_NOT_SUPPORTED;
  if (query.Size < sizeof(ACPI_INTERFACE_STANDARD) ||
      query.Version != ACPI_INTERFACE_STANDARD_VERSION || query.Interface == nullptr)
    return STATUS_NOT_SUPPORTED;
  // The query reaches here through the ACPI driver's dispatch: whoever sent it is the caller.
  if (kernel::CheckFault(kernel::Fault::AcpiInterface, kernel::AttributeOutside(kAcpiDriver))) {
    Record({-1, RegistrationAction::QueryFailed, "", STATUS_INSUFFICIENT_RESOURCES, true});
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* standard = reinterpret_cast<PACPI_INTERFACE_STANDARD>(query.Interface);
  standard->Size = sizeof(ACPI_INTERFACE_STANDARD);
  standard->Version = ACPI_INTERFACE_STANDARD_VERSION;
  standard->Context = controller;
  standard->InterfaceReference = InterfaceReference;
  standard->InterfaceDereference = InterfaceDereference;
  standard->GpeConnectVector = GpeConnectVector;
  standard->GpeDisconnectVector = GpeDisconnectVector;
  standard->GpeEnableEvent = GpeObjectRequest;
  standard->GpeDisableEvent = GpeObjectRequest;
  standard->GpeClearStatus = GpeObjectRequest;
  standard->RegisterForDeviceNotifications = RegisterForDeviceNotifications;
  standard->UnregisterForDeviceNotifications = UnregisterForDeviceNotifications;
  // The holder gives this reference back through InterfaceDereference.
  standard->InterfaceReference(standard->Context);
  return STATUS_SUCCESS;
}

NotifyResult Notify(ULONG value) {
  if (ControllerPdo() == nullptr) return NotifyResult::NoController;
  NotifyRecord record;
  record.step = kernel::CurrentStep();
  record.sequence = kernel::NextSequence();
  record.value = value;
  {
    std::lock_guard lock(handler.delivery);
    if (handler.routine != nullptr) {
      record.delivered = true;
      record.handler = RoutineName(handler.routine);
      // As from the firmware's event handling: at DISPATCH_LEVEL.
      kernel::IrqlScope level(DISPATCH_LEVEL);
      kernel::RoutineScope scope(reinterpret_cast<const void*>(handler.routine));
      handler.routine(handler.context, value);
    }
  }
  std::lock_guard lock(records_lock);
  notify_records.push_back(record);
  return record.delivered ? NotifyResult::Delivered : NotifyResult::Dropped;
}

void FailInterfaceQueries(int count) { kernel::FailNext(kernel::Fault::AcpiInterface, count); }
void FailRegistrations(int count) { kernel::FailNext(kernel::Fault::AcpiRegister, count); }

std::vector<NotifyRecord> Notifications() {
  std::lock_guard lock(records_lock);
  return notify_records;
}

std::vector<RegistrationRecord> Registrations() {
  std::lock_guard lock(records_lock);
  return registration_records;
}

const char* ActionName(RegistrationAction action) {
  switch (action) {
    case RegistrationAction::Registered: return "registered";
    case RegistrationAction::Refused: return "refused";
    case RegistrationAction::Unregistered: return "unregistered";
    case RegistrationAction::QueryFailed: return "interface query failed";
  }
  return "";
}

long InterfaceReferences() { return references.load(); }

bool HandlerRegistered() {
  std::lock_guard lock(handler.delivery);
  return handler.routine != nullptr;
}

RegisteredCallback RegisteredHandler() {
  std::lock_guard lock(handler.delivery);
  return {handler.routine, handler.context};
}

void ResetState() {
  {
    std::lock_guard lock(handler.delivery);
    handler.routine = nullptr;
    handler.context = nullptr;
    handler.pdo = nullptr;
  }
  std::lock_guard lock(records_lock);
  notify_records.clear();
  registration_records.clear();
  references = 0;
}

}  // namespace acpi
