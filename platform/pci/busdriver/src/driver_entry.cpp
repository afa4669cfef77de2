// The PCI bus driver's entry, its AddDevice and the routing of requests by extension type.
#include "internal.h"
#include "pcibus/busdriver.h"
#include "pciadapter/fdo_support.h"

namespace pci {
namespace {

// Builds the part common to root and bridge buses: device object, extension, attachment and
// registration. On success DO_DEVICE_INITIALIZING is still set, and PciAddDevice clears it once
// the remaining fields are filled in. On failure no device is left behind and `created` is not
// written.
NTSTATUS CreateBusFdo(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PciFdoExtension** created) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(PciFdoExtension), nullptr,
                                   FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &device);
  if (!NT_SUCCESS(status)) return status;
  auto* fdo = static_cast<PciFdoExtension*>(device->DeviceExtension);
  fdo->Self = device;
  // The dispatch routines choose their handler by this type, so it has to be in place before the
  // device can receive a request.
  fdo->ExtensionType = kFdoExtensionType;
  fdo->StackPdo = pdo;
  KeInitializeSpinLock(&fdo->ChildLock);
  fdo->LowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
  if (fdo->LowerDevice == nullptr) {
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  *created = fdo;
  RegisterBus(fdo);
  return STATUS_SUCCESS;
}

// Tells a root bus from a bridge by the type in the PDO's extension. Reading that extension is
// valid only after the driver check, since another driver's PDO would have a different layout
// behind the same pointer.
NTSTATUS NTAPI PciAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // Only PDOs of this driver are buses it can drive: the root's, and its bridges'.
  if (pdo == nullptr || pdo->DriverObject != driver) return STATUS_INVALID_DEVICE_REQUEST;
  PciCommonExtension* common = CommonExtensionOf(pdo);
  if (common->ExtensionType == kRootPdoExtensionType) {
    auto* root_pdo = reinterpret_cast<PciRootPdoExtension*>(common);
    PciFdoExtension* fdo = nullptr;
    NTSTATUS status = CreateBusFdo(driver, pdo, &fdo);
    if (!NT_SUCCESS(status)) return status;
    fdo->IsRoot = TRUE;
    fdo->BaseBus = root_pdo->RootBus;
    // The root points at itself; each bridge below copies the pointer from its parent's FDO, so
    // any bus reaches the root in one step however deep it lies.
    fdo->BusRootFdoExtension = fdo;
    InitializeRootInterface(fdo);
    fdo->Self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
  }
  if (common->ExtensionType == kPdoExtensionType) {
    auto* bridge = reinterpret_cast<PciPdoExtension*>(common);
    // An ordinary function also has a PDO of this type, but there is no bus behind it to drive.
    if (!bridge->IsBridge) return STATUS_INVALID_DEVICE_REQUEST;
    PciFdoExtension* fdo = nullptr;
    NTSTATUS status = CreateBusFdo(driver, pdo, &fdo);
    if (!NT_SUCCESS(status)) return status;
    fdo->PhysicalDeviceObject = pdo;
    fdo->BusRootFdoExtension = bridge->ParentFdoExtension->BusRootFdoExtension;
    UCHAR secondary = 0;
    // The secondary bus number comes from the bridge's own configuration space. It stays 0 when
    // the read transfers nothing.
    ReadConfig(bridge, &secondary, PCI_SECONDARY_BUS_OFFSET, 1);
    fdo->BaseBus = secondary;
    fdo->Self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_DEVICE_REQUEST;
}

// One entry serves three kinds of device object. The casts rely on PciCommonExtension being the
// leading part of each extension, with ExtensionType naming the real one.
NTSTATUS NTAPI PciDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PciCommonExtension* common = CommonExtensionOf(device);
  switch (common->ExtensionType) {
    case kPdoExtensionType:
      return DispatchPdoPnp(reinterpret_cast<PciPdoExtension*>(common), irp);
    case kFdoExtensionType:
      return DispatchFdoPnp(reinterpret_cast<PciFdoExtension*>(common), irp);
    case kRootPdoExtensionType:
      return DispatchRootPdoPnp(reinterpret_cast<PciRootPdoExtension*>(common), irp);
    default:
      return CompleteAsItCame(irp);
  }
}

// Same routing as PciDispatchPnp, but an unknown type still goes through CompletePowerRequest,
// because a power request needs PoStartNextPowerIrp before it is completed.
NTSTATUS NTAPI PciDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  PciCommonExtension* common = CommonExtensionOf(device);
  switch (common->ExtensionType) {
    case kPdoExtensionType:
      return DispatchPdoPower(reinterpret_cast<PciPdoExtension*>(common), irp);
    case kFdoExtensionType:
      return DispatchFdoPower(reinterpret_cast<PciFdoExtension*>(common), irp);
    case kRootPdoExtensionType:
      return DispatchRootPdoPower(reinterpret_cast<PciRootPdoExtension*>(common), irp);
    default:
      return CompletePowerRequest(irp, irp->IoStatus.Status);
  }
}

// WMI and the like: an FDO passes them down, a PDO completes them as they came.
NTSTATUS NTAPI PciDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  PciCommonExtension* common = CommonExtensionOf(device);
  if (common->ExtensionType == kFdoExtensionType)
    return PassDown(reinterpret_cast<PciFdoExtension*>(common)->LowerDevice, irp);
  return CompleteAsItCame(irp);
}

}  // namespace

PciCommonExtension* CommonExtensionOf(PDEVICE_OBJECT device) {
  if (device == nullptr) return nullptr;
  return static_cast<PciCommonExtension*>(device->DeviceExtension);
}

NTSTATUS CompleteAsItCame(PIRP irp) {
  // The status is copied out first: once completed, the request may be freed, so it must not be
  // read for the return value.
  NTSTATUS status = irp->IoStatus.Status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// `stack` is read before completion for the same reason as in CompleteAsItCame: afterwards the
// request belongs to others. Information is left as it came.
NTSTATUS CompletePowerRequest(PIRP irp, NTSTATUS status) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  irp->IoStatus.Status = status;
  // Has to come before IofCompleteRequest, while the request's current stack location is still
  // this driver's.
  PoStartNextPowerIrp(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER &&
      stack->Parameters.Power.Type == DevicePowerState) {
    // The drivers above see this completion at DISPATCH_LEVEL, as a bus driver that completes
    // from its interrupt path would give it to them: their completion code must be resident.
    KIRQL previous;
    // The raise affects only set-power requests for a device state; system power requests and
    // queries complete at the caller's level. The old level is restored after the completion
    // routines above have run.
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(previous);
  } else {
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return status;
}

// sizeof(DEVICE_RELATIONS) already includes room for one object, which is all this answer holds.
// The block passes to the requester through Information.
NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT pdo, PIRP irp) {
  auto* relations = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRelationsTag));
  if (relations == nullptr) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  // The PnP manager drops one reference for each object reported, so the PDO must gain one here or
  // its count would fall too low.
  ObReferenceObject(pdo);
  relations->Count = 1;
  relations->Objects[0] = pdo;
  return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// Nothing is created here: buses come into being later, when the PnP manager calls PciAddDevice
// for a PDO.
NTSTATUS NTAPI PciDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  RememberDriver(driver);
  driver->DriverExtension->AddDevice = PciAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = PciDispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = PciDispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PciDispatchSystemControl;
  return STATUS_SUCCESS;
}

}  // namespace pci
