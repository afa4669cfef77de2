/* HotpAddDevice: a bus filter on top of a PCI bus's stack. The PnP manager calls it for every
 * bus the driver is installed on, and a child filter calls it for every PCI-to-PCI bridge it
 * classifies, so that the bridge's stack gets a bus filter of its own. */
#include "hotp.h"

HOTP_PAGED NTSTATUS NTAPI HotpAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PAGED_CODE();
  PDEVICE_OBJECT DeviceObject = NULL;
  PHOTP_BUS_EXTENSION Extension;
  NTSTATUS Status;

  HOTP_TRACE(4, "HotpAddDevice() begins with DriverObject = %08lx and PDO = %08lx \n",
             HOTP_ADDRESS(DriverObject), HOTP_ADDRESS(PhysicalDeviceObject));

  Status = IoCreateDevice(DriverObject, sizeof(HOTP_BUS_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER,
                          0, FALSE, &DeviceObject);
  if (!NT_SUCCESS(Status)) {
    HOTP_TRACE(1, "HotpAddDevice: IoCreateDevice failed %08lx\n", (ULONG)Status);
    return Status;
  }

  /* The extension comes zero-filled: ChildDevice NULL, ChildDeviceCount 0. */
  Extension = (PHOTP_BUS_EXTENSION)DeviceObject->DeviceExtension;
  Extension->Signature = HOTP_BUS_SIGNATURE;
  Extension->Self = DeviceObject;
  Extension->BusPdo = PhysicalDeviceObject;
  Extension->ChildDevice = NULL;
  Extension->ChildDeviceCount = 0;

  Extension->FastMutex =
      (PFAST_MUTEX)ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_MUTEX), HOTP_FAST_MUTEX_TAG);
  if (Extension->FastMutex == NULL) {
    HOTP_PRINT(1, "HotpAddDevice: allocation of fast mutex failed\n");
    goto Failed;
  }
  ExInitializeFastMutex(Extension->FastMutex);

  Extension->LowerDevice = IoAttachDeviceToDeviceStack(DeviceObject, PhysicalDeviceObject);
  if (Extension->LowerDevice == NULL) {
    HOTP_PRINT(1, "HotpAddDevice: IoAttachDeviceToDeviceStack from %08lx to %08lx failed\n",
               HOTP_ADDRESS(DeviceObject), HOTP_ADDRESS(PhysicalDeviceObject));
    /* Nobody has seen the block yet, and the device that would own it goes away now. */
    ExFreePoolWithTag(Extension->FastMutex, HOTP_FAST_MUTEX_TAG);
    Extension->FastMutex = NULL;
    goto Failed;
  }

  HOTP_TRACE(4, "HotpAddDevice - BusFilter %lx attached to PDO %lx (Immediate %lx)\n",
             HOTP_ADDRESS(DeviceObject), HOTP_ADDRESS(PhysicalDeviceObject),
             HOTP_ADDRESS(Extension->LowerDevice));

  /* Nothing is taken over from the device below: power requests may reach the bus filter at
   * DISPATCH_LEVEL, so DO_POWER_PAGABLE stays clear, and it buffers nothing. */
  DeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;

Failed:
  /* The two failure lines above share this break point. */
  HOTP_BREAK(1);
  IoDeleteDevice(DeviceObject);
  return STATUS_INSUFFICIENT_RESOURCES;
}
