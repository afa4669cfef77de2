// The generic adapter driver.
#include "pciadapter/adapter.h"
#include "pciadapter/fdo_support.h"

namespace pci {
namespace {

AdapterExtension* ExtensionOf(PDEVICE_OBJECT fdo) {
  return static_cast<AdapterExtension*>(fdo->DeviceExtension);
}

NTSTATUS NTAPI AdapterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(AdapterExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  AdapterExtension* extension = ExtensionOf(fdo);
  extension->Self = fdo;
  extension->Pdo = pdo;
  extension->LowerDevice = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (extension->LowerDevice == nullptr) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  // Power requests reach this device at the IRQL the device below takes them at.
  fdo->Flags |= extension->LowerDevice->Flags & DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS NTAPI AdapterDispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  AdapterExtension* extension = ExtensionOf(fdo);
  PDEVICE_OBJECT lower = extension->LowerDevice;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The bus driver programs the function's resources first; the adapter starts after it.
      NTSTATUS status = ForwardAndWait(lower, irp);
      if (NT_SUCCESS(status)) extension->Started = TRUE;
      return CompleteWith(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE:
      // Off the stack before the request goes down: the bus driver may delete a PDO whose
      // function is gone while handling it, and nothing may be attached to it then.
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return PassDown(lower, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      extension->Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(lower, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(lower, irp);
    default:
      return PassDown(lower, irp);
  }
}

NTSTATUS NTAPI AdapterDispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  AdapterExtension* extension = ExtensionOf(fdo);
  return DispatchPowerAsPolicyOwner(extension->Pdo, extension->LowerDevice, irp);
}

NTSTATUS NTAPI AdapterDispatchPassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  return PassDown(ExtensionOf(fdo)->LowerDevice, irp);
}

}  // namespace

NTSTATUS NTAPI AdapterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AdapterAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = AdapterDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = AdapterDispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = AdapterDispatchPassDown;
  return STATUS_SUCCESS;
}

}  // namespace pci
