/* Driver entry, unload, and the creation of the alert device with its name and link. */
#include "alert.h"

PVOID AlertNotificationBuffer = NULL;
ACPI_INTERFACE_STANDARD AlertAcpiInterface;

ALERT_INIT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  ULONG i;

  UNREFERENCED_PARAMETER(RegistryPath);

  for (i = 0; i <= IRP_MJ_PNP; i++) {
    DriverObject->MajorFunction[i] = AlertDispatchAny;
  }
  DriverObject->MajorFunction[IRP_MJ_CREATE] = AlertDispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = AlertDispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = AlertDispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = AlertDispatchCleanup;
  DriverObject->MajorFunction[IRP_MJ_POWER] = AlertDispatchPower;
  DriverObject->MajorFunction[IRP_MJ_PNP] = AlertDispatchPnp;
  DriverObject->DriverExtension->AddDevice = AlertAddDevice;
  DriverObject->DriverUnload = AlertUnload;

  RtlZeroMemory(&AlertAcpiInterface, sizeof(AlertAcpiInterface));
  AlertInitializeNotify();

  /* Allocated once here so that the notify routine, at raised IRQL, never allocates it. */
  AlertNotificationBuffer =
      ExAllocatePoolWithTag(NonPagedPool, sizeof(SLOT_ALERT_NOTIFICATION), ALERT_POOL_TAG);
  if (AlertNotificationBuffer == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

ALERT_PAGED void NTAPI AlertUnload(PDRIVER_OBJECT DriverObject) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DriverObject);

  /* Device objects are gone by now: each is deleted at its removal or failed start. */
  if (AlertNotificationBuffer != NULL) {
    ExFreePool(AlertNotificationBuffer);
    AlertNotificationBuffer = NULL;
  }
}

NTSTATUS AlertCreateSymbolicLink(void) {
  UNICODE_STRING deviceName;
  UNICODE_STRING linkName;

  RtlInitUnicodeString(&deviceName, ALERT_DEVICE_NAME);
  RtlInitUnicodeString(&linkName, ALERT_LINK_NAME);
  return IoCreateSymbolicLink(&linkName, &deviceName);
}

void AlertDeleteSymbolicLink(void) {
  UNICODE_STRING linkName;

  RtlInitUnicodeString(&linkName, ALERT_LINK_NAME);
  IoDeleteSymbolicLink(&linkName);
}

NTSTATUS NTAPI AlertAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  UNICODE_STRING deviceName;
  PDEVICE_OBJECT deviceObject = NULL;
  PALERT_DEVICE_EXTENSION extension;
  NTSTATUS status;

  RtlInitUnicodeString(&deviceName, ALERT_DEVICE_NAME);
  status = IoCreateDevice(DriverObject, sizeof(ALERT_DEVICE_EXTENSION), &deviceName,
                          FILE_DEVICE_UNKNOWN, 0, FALSE, &deviceObject);
  if (!NT_SUCCESS(status)) {
    return status;
  }

  /* Everything a request can touch is ready before the link exists and before the device
   * joins the stack. The power states keep the zero IoCreateDevice gave them. */
  extension = (PALERT_DEVICE_EXTENSION)deviceObject->DeviceExtension;
  extension->Started = FALSE;
  extension->Removed = FALSE;
  extension->HoldNewRequests = FALSE;
  extension->LowerDevice = NULL;
  extension->Self = deviceObject;
  extension->Pdo = PhysicalDeviceObject;
  InitializeListHead(&extension->PendingQueue);
  KeInitializeSpinLock(&extension->QueueLock);
  KeInitializeEvent(&extension->RemoveEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&extension->IdleEvent, SynchronizationEvent, TRUE);
  extension->OutstandingIo = 1;

  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  deviceObject->Flags |= DO_POWER_PAGABLE;

  /* Without its link or its place in the stack the device would be of no use: the controller
   * then runs without it, and AddDevice still succeeds. */
  status = AlertCreateSymbolicLink();
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(deviceObject);
    return STATUS_SUCCESS;
  }

  extension->LowerDevice = IoAttachDeviceToDeviceStack(deviceObject, PhysicalDeviceObject);
  if (extension->LowerDevice == NULL) {
    AlertDeleteSymbolicLink();
    IoDeleteDevice(deviceObject);
    return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}
