// A function driver for the hot-plug controller with faults planted on its failure paths, for
// the fault sweep's tests (built as "ferronote" in a directory of its own):
// - when IoCreateDevice fails, the block allocated before it is never freed;
// - the second allocation is used without a check;
// - when the device cannot join the stack, AddDevice never returns.
// Its working paths are sound: a run without faults ends clean and frees everything at removal.
#include "kapi/driver.h"

namespace {

const ULONG PLANTED_TAG = 0x746E6C50;  // "Plnt"

struct PLANTED_EXTENSION {
  PDEVICE_OBJECT LowerDevice;
  PVOID First;
  PULONG Second;
};

PLANTED_EXTENSION* ExtensionOf(PDEVICE_OBJECT DeviceObject) {
  return static_cast<PLANTED_EXTENSION*>(DeviceObject->DeviceExtension);
}

NTSTATUS NTAPI PlantedAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PVOID first = ExAllocatePoolWithTag(NonPagedPool, 32, PLANTED_TAG);
  if (first == NULL) return STATUS_INSUFFICIENT_RESOURCES;

  PDEVICE_OBJECT deviceObject = NULL;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(PLANTED_EXTENSION), NULL,
                                   FILE_DEVICE_UNKNOWN, 0, FALSE, &deviceObject);
  if (!NT_SUCCESS(status)) return status;  // planted: `first` is lost

  PLANTED_EXTENSION* extension = ExtensionOf(deviceObject);
  extension->First = first;
  extension->Second = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, 8, PLANTED_TAG));
  *extension->Second = 1;  // planted: not checked

  extension->LowerDevice = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
  if (extension->LowerDevice == NULL) {
    volatile ULONG spins = 0;  // planted: waits for a stack that never comes
    for (;;) spins = spins + 1;
  }
  deviceObject->Flags |= PhysicalDeviceObject->Flags & DO_POWER_PAGABLE;
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI PlantedDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PLANTED_EXTENSION* extension = ExtensionOf(DeviceObject);
  const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
  IoSkipCurrentIrpStackLocation(Irp);
  const NTSTATUS status = IoCallDriver(extension->LowerDevice, Irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(extension->LowerDevice);
    ExFreePoolWithTag(extension->First, PLANTED_TAG);
    ExFreePoolWithTag(extension->Second, PLANTED_TAG);
    IoDeleteDevice(DeviceObject);
  }
  return status;
}

NTSTATUS NTAPI PlantedDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(ExtensionOf(DeviceObject)->LowerDevice, Irp);
}

void NTAPI PlantedUnload(PDRIVER_OBJECT DriverObject) { UNREFERENCED_PARAMETER(DriverObject); }

}  // namespace

extern "C" KAPI_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                            PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  DriverObject->DriverExtension->AddDevice = PlantedAddDevice;
  DriverObject->MajorFunction[IRP_MJ_PNP] = PlantedDispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = PlantedDispatchPower;
  DriverObject->DriverUnload = PlantedUnload;
  return STATUS_SUCCESS;
}
