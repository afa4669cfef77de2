/* The ACPI driver's public declarations: the standard interface it hands out on the PDOs of
 * firmware-described devices, through which a function driver registers for the device's
 * notifications (the firmware's Notify values). Written from the platform's published
 * documentation; layouts are those of the 32-bit target. */
#pragma once

#include "kapi/base.h"
#include "kapi/io.h"
#include "kapi/pnp.h"

KAPI_BEGIN

/* {B091A08A-BA97-11D0-BD14-00AA00B7B32A} */
static const GUID GUID_ACPI_INTERFACE_STANDARD = {
    0xB091A08A, 0xBA97, 0x11D0, {0xBD, 0x14, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

#define ACPI_INTERFACE_STANDARD_VERSION 1

/* A general-purpose event's service routine; the stand-in's ACPI driver connects none. */
typedef BOOLEAN (NTAPI *PGPE_SERVICE_ROUTINE)(PVOID ObjectContext, PVOID ServiceContext);

typedef NTSTATUS (NTAPI *PGPE_CONNECT_VECTOR)(PDEVICE_OBJECT Context, ULONG GpeNumber, ULONG Mode,
                                        BOOLEAN Shareable, PGPE_SERVICE_ROUTINE ServiceRoutine,
                                        PVOID ServiceContext, PVOID *ObjectContext);
typedef NTSTATUS (NTAPI *PGPE_DISCONNECT_VECTOR)(PVOID ObjectContext);
typedef NTSTATUS (NTAPI *PGPE_ENABLE_EVENT)(PDEVICE_OBJECT Context, PVOID ObjectContext);
typedef NTSTATUS (NTAPI *PGPE_DISABLE_EVENT)(PDEVICE_OBJECT Context, PVOID ObjectContext);
typedef NTSTATUS (NTAPI *PGPE_CLEAR_STATUS)(PDEVICE_OBJECT Context, PVOID ObjectContext);

/* Called for every Notify the firmware raises on the device, at up to DISPATCH_LEVEL. */
typedef void (NTAPI *PDEVICE_NOTIFY_CALLBACK)(PVOID NotificationContext, ULONG NotifyCode);

typedef NTSTATUS (NTAPI *PREGISTER_FOR_DEVICE_NOTIFICATIONS)(PDEVICE_OBJECT Context,
                                                       PDEVICE_NOTIFY_CALLBACK NotificationHandler,
                                                       PVOID NotificationContext);
typedef void (NTAPI *PUNREGISTER_FOR_DEVICE_NOTIFICATIONS)(PDEVICE_OBJECT Context,
                                                     PDEVICE_NOTIFY_CALLBACK NotificationHandler);

typedef struct _ACPI_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PDEVICE_OBJECT Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PGPE_CONNECT_VECTOR GpeConnectVector;
  PGPE_DISCONNECT_VECTOR GpeDisconnectVector;
  PGPE_ENABLE_EVENT GpeEnableEvent;
  PGPE_DISABLE_EVENT GpeDisableEvent;
  PGPE_CLEAR_STATUS GpeClearStatus;
  PREGISTER_FOR_DEVICE_NOTIFICATIONS RegisterForDeviceNotifications;
  PUNREGISTER_FOR_DEVICE_NOTIFICATIONS UnregisterForDeviceNotifications;
} ACPI_INTERFACE_STANDARD, *PACPI_INTERFACE_STANDARD;

KAPI_END

#ifdef __cplusplus
static_assert(sizeof(ACPI_INTERFACE_STANDARD) == 44, "ACPI_INTERFACE_STANDARD is 44 bytes");
static_assert(__builtin_offsetof(ACPI_INTERFACE_STANDARD, RegisterForDeviceNotifications) == 36);
static_assert(__builtin_offsetof(ACPI_INTERFACE_STANDARD, UnregisterForDeviceNotifications) == 40);
#endif
