/* Driver entry, the two routers that send each request to its kind's handler, and the
 * pass-through for device controls. */
#include "hotp.h"

/* Set from outside the driver (a debugger); never changed here. Exported (hotp_trace.h). */
ULONG HotpTraceLevel = 0;
ULONG HotpBreakLevel = 0;

/* No DriverUnload: the driver stays loaded. Every major function without a routine here is
 * failed by the I/O manager's default routine and never reaches the devices below. */
HOTP_PAGED NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(RegistryPath);

  DriverObject->DriverExtension->AddDevice = HotpAddDevice;
  DriverObject->MajorFunction[IRP_MJ_PNP] = HotpDispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = HotpDispatchPower;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = HotpDispatchPassThrough;
  return STATUS_SUCCESS;
}

/* Any signature other than the bus filter's counts as a child's. */
static inline BOOLEAN HotpIsBusExtension(PVOID Extension) {
  return (BOOLEAN)(((PHOTP_COMMON_EXTENSION)Extension)->Signature == HOTP_BUS_SIGNATURE);
}

HOTP_PAGED NTSTATUS NTAPI HotpDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PAGED_CODE();
  PVOID Extension = DeviceObject->DeviceExtension;

  if (HotpIsBusExtension(Extension)) {
    return HotpBusDispatchPnp(DeviceObject, Irp, (PHOTP_BUS_EXTENSION)Extension);
  }
  return HotpChildDeviceDispatchPnp(DeviceObject, Irp, (PHOTP_CHILD_EXTENSION)Extension);
}

/* Resident: power requests may come at DISPATCH_LEVEL. */
NTSTATUS NTAPI HotpDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PVOID Extension = DeviceObject->DeviceExtension;

  if (HotpIsBusExtension(Extension)) {
    return HotpBusDispatchPower(DeviceObject, Irp, (PHOTP_BUS_EXTENSION)Extension);
  }
  return HotpChildDeviceDispatchPower(DeviceObject, Irp, (PHOTP_CHILD_EXTENSION)Extension);
}

/* Serves both kinds through the common head. */
HOTP_PAGED NTSTATUS NTAPI HotpDispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PAGED_CODE();
  PHOTP_COMMON_EXTENSION Extension = (PHOTP_COMMON_EXTENSION)DeviceObject->DeviceExtension;

  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}
