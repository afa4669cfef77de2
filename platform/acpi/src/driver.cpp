// The ACPI driver's entry, its two PDOs (the ACPI root and the hot-plug controller) and the
// requests they answer.
#include <mutex>

#include "internal.h"
#include "kernel/system.h"

namespace acpi {
namespace {

constexpr ULONG kRelationsTag = 0x52697041;  // "ApiR"

// Shared by the PnP dispatch, the creation code and the identity checks. `controller_gone` is set
// at surprise removal and stays set after the PDO is deleted; only ForgetDevices clears it.
struct Devices {
  PDEVICE_OBJECT root = nullptr;
  PDEVICE_OBJECT controller = nullptr;
  bool controller_gone = false;  // surprise-removed: deleted at its REMOVE_DEVICE
};
Devices devices;

// Drops the pointers without deleting the device objects.
void ForgetDevices() { devices = {}; }

// The initializer runs at program load just to register the boot hook, and nothing reads the bool.
// Each boot then starts with no PDOs, no registered handler and empty records.
[[maybe_unused]] const bool hooks_registered = [] {
  kernel::OnBoot([] {
    ForgetDevices();
    ResetState();
  });
  return true;
}();

// Returns the status passed in and does not read it back from the IRP, which may already be freed
// once IofCompleteRequest has run.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// For requests this driver does not answer: status and Information stay as the sender set them, so
// the sender can tell that nobody handled the request. The status is copied first because the IRP
// is off limits after completion.
NTSTATUS CompleteAsItCame(PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The relations a PDO reports: itself for TargetDeviceRelation, the controller for the root's
// BusRelations. The PnP manager frees the list and drops the references.
NTSTATUS AnswerRelations(PIRP irp, PDEVICE_OBJECT reported) {
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
  if (relations == nullptr) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  // A null `reported` still succeeds, with a list of Count 0: the bus has no children. The
  // structure itself has room for the one pointer ever stored.
  relations->Count = 0;
  if (reported != nullptr) {
    ObReferenceObject(reported);
    relations->Objects[relations->Count++] = reported;
  }
  return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

NTSTATUS QueryCapabilities(PIO_STACK_LOCATION stack, PIRP irp) {
  PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr) return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
  caps->DeviceD1 = caps->DeviceD2 = FALSE;
  caps->Removable = FALSE;
  caps->SurpriseRemovalOK = FALSE;
  caps->Address = 0xFFFFFFFF;
  caps->UINumber = 0xFFFFFFFF;
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Every sleeping state, hibernation and shutdown map to D3; only the working state keeps the
  // device in D0.
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PAGED_CODE();
  PdoExtension* pdo = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_SURPRISE_REMOVAL:
      // The controller vanished from the firmware's description: the root no longer reports
      // it, and its PDO goes at the REMOVE_DEVICE that follows.
      if (pdo->kind == NodeKind::Controller) devices.controller_gone = true;
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE:
      // `controller_gone` separates a real departure from an ordinary removal. The IRP is
      // completed while its device still exists, and the shared pointer is cleared before the
      // delete so that ControllerPdo never hands out a deleted object. `pdo` lies in the device's
      // extension and must not be touched after IoDeleteDevice.
      if (pdo->kind == NodeKind::Controller && devices.controller_gone) {
        CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
        devices.controller = nullptr;
        IoDeleteDevice(device);
        return STATUS_SUCCESS;
      }
      // Otherwise the firmware still describes it: the PDO stays for the next enumeration, and
      // the driver's PDOs go when the kernel shuts down.
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      const DEVICE_RELATION_TYPE type = stack->Parameters.QueryDeviceRelations.Type;
      if (type == TargetDeviceRelation) return AnswerRelations(irp, device);
      if (type == BusRelations && pdo->kind == NodeKind::Root)
        return AnswerRelations(irp, devices.controller_gone ? nullptr : devices.controller);
      // Other relation types, and BusRelations asked of the controller, are left unanswered.
      return CompleteAsItCame(irp);
    }
    case IRP_MN_QUERY_CAPABILITIES:
      return QueryCapabilities(stack, irp);
    case IRP_MN_QUERY_INTERFACE: {
      if (pdo->kind != NodeKind::Controller) return CompleteAsItCame(irp);
      NTSTATUS status = QueryStandardInterface(device, stack);
      // An unknown GUID, a short Size or another Version counts as unanswered, so the IRP keeps
      // its incoming status. An injected failure, STATUS_INSUFFICIENT_RESOURCES, is written to the
      // IRP instead.
      if (status == STATUS_NOT_SUPPORTED) return CompleteAsItCame(irp);
      return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    default:
      return CompleteAsItCame(irp);
  }
}

NTSTATUS NTAPI DispatchPower(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Must come before completion, while the driver still owns the IRP.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    default:
      // No wake support: wait-wake and power sequences are not answered.
      return CompleteAsItCame(irp);
  }
}

NTSTATUS NTAPI DispatchInvalid(PDEVICE_OBJECT, PIRP irp) {
  return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Returns nullptr when the device cannot be created. The extension is filled before
// DO_DEVICE_INITIALIZING is cleared; the driver clears that flag itself because the I/O manager
// does so only for devices created in DriverEntry.
PDEVICE_OBJECT CreatePdo(PDRIVER_OBJECT driver, NodeKind kind) {
  PDEVICE_OBJECT device = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_CONTROLLER,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &device)))
    return nullptr;
  auto* extension = static_cast<PdoExtension*>(device->DeviceExtension);
  extension->kind = kind;
  extension->self = device;
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

}  // namespace

PdoExtension* ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PdoExtension*>(device->DeviceExtension);
}

NTSTATUS NTAPI AcpiDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Fills the whole table first; the PnP and power entries set below would be overwritten if the
  // order were reversed.
  for (auto& routine : driver->MajorFunction) routine = DispatchInvalid;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  return STATUS_SUCCESS;
}

// Only the root's failure shows in the result. If the controller's PDO cannot be created, its
// pointer is null and the root reports an empty bus.
PDEVICE_OBJECT CreateRootPdo(PDRIVER_OBJECT acpi_driver, bool hotplug_controller) {
  devices.root = CreatePdo(acpi_driver, NodeKind::Root);
  if (hotplug_controller) devices.controller = CreatePdo(acpi_driver, NodeKind::Controller);
  return devices.root;
}

// The null test matters: before the root exists `devices.root` is null too, and a null argument
// would match it.
bool IsRootPdo(PDEVICE_OBJECT device) { return device != nullptr && device == devices.root; }

bool IsControllerPdo(PDEVICE_OBJECT device) {
  return device != nullptr && device == devices.controller;
}

std::optional<std::string> DescribePdo(PDEVICE_OBJECT device) {
  if (IsControllerPdo(device)) return "hotplug-controller";
  return std::nullopt;
}

// Still returns the PDO between surprise removal and REMOVE_DEVICE; Notify answers NoController
// only once this is null.
PDEVICE_OBJECT ControllerPdo() { return devices.controller; }

}  // namespace acpi
