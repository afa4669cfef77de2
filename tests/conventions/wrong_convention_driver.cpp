/* A driver whose routines are declared with the convention CONVENTION_UNDER_TEST, where the
 * platform calls them with stdcall (or, for the kernel routine it redeclares, fastcall). Built
 * once with the right convention and once with each wrong one; only the right one may build. */
#include "kapi/driver.h"

#ifndef CONVENTION_UNDER_TEST
#define CONVENTION_UNDER_TEST NTAPI
#endif

#if defined(COMPLETION_ROUTINE)
static NTSTATUS CONVENTION_UNDER_TEST Done(PDEVICE_OBJECT, PIRP Irp, PVOID) {
  return Irp->IoStatus.Status;
}

static NTSTATUS NTAPI PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, Done, NULL, TRUE, TRUE, TRUE);
  return IoCallDriver(DeviceObject->AttachedDevice, Irp);
}
#elif defined(DISPATCH_ROUTINE)
static NTSTATUS CONVENTION_UNDER_TEST PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(DeviceObject->AttachedDevice, Irp);
}
#elif defined(KERNEL_ROUTINE)
/* A driver that declares the kernel's routine itself, as old code does. */
extern "C" NTSTATUS CONVENTION_UNDER_TEST IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

static NTSTATUS NTAPI PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(DeviceObject->AttachedDevice, Irp);
}
#endif

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
  DriverObject->MajorFunction[IRP_MJ_READ] = PassDown;
  return STATUS_SUCCESS;
}
