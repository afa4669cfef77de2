/* ferronote: the slot-alert driver of the hot-plug controller.
 *
 * One named device object of ours sits above the controller's PDO (the ACPI driver's). It
 * registers for the controller's firmware notifications at start, turns each slot fault into a
 * custom target-device-change notification and a System log entry, and holds the requests that
 * arrive while a start, stop or removal is being negotiated. */
#pragma once

#include "kapi/driver.h"
#include "acpiapi/acpi.h"
#include "ferro_shared/events.h"
#include "ferro_shared/log_entry.h"
#include "ferro_shared/messages.h"

/* Pageable routines live in a section of their own and begin with PAGED_CODE(); DriverEntry
 * is initialisation code. Everything else is resident: it may run at DISPATCH_LEVEL. */
#define ALERT_PAGED __attribute__((section(".text.page")))
#define ALERT_INIT __attribute__((section(".text.init")))

KAPI_BEGIN

/* "Samp" as the platform stores a tag: the characters in memory order. */
#define ALERT_POOL_TAG 0x706D6153UL

#define ALERT_DEVICE_NAME u"\\Device\\ferronoted0"
#define ALERT_LINK_NAME u"\\DosDevices\\ferronoted0"

typedef struct _ALERT_DEVICE_EXTENSION {
  BOOLEAN Started;         /* started, and not stopped or removed since */
  BOOLEAN Removed;         /* REMOVE_DEVICE received (or the start failed); never cleared */
  BOOLEAN HoldNewRequests; /* AlertDispatchAny queues instead of handling */
  LIST_ENTRY PendingQueue; /* held requests, oldest first, through Tail.Overlay.ListEntry */
  KSPIN_LOCK QueueLock;    /* guards PendingQueue */
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;         /* the controller's PDO, given to AddDevice */
  PDEVICE_OBJECT LowerDevice; /* where every forwarded request goes */
  KEVENT RemoveEvent;         /* signalled when OutstandingIo reaches 0 */
  KEVENT IdleEvent;           /* signalled while OutstandingIo is 1 */
  LONG OutstandingIo;         /* 1 for the device itself, plus one per routine under way */
  SYSTEM_POWER_STATE CurrentSystemState; /* last states the lower drivers accepted */
  DEVICE_POWER_STATE CurrentDeviceState;
} ALERT_DEVICE_EXTENSION, *PALERT_DEVICE_EXTENSION;

/* What a set-power request was for, kept until its completion. */
typedef struct _ALERT_POWER_CONTEXT {
  POWER_STATE_TYPE Type;
  POWER_STATE State;
} ALERT_POWER_CONTEXT, *PALERT_POWER_CONTEXT;

/* Driver-wide: the one notification record (allocated at load, freed at unload) and the ACPI
 * interface held while the device is registered. The fixed device name makes them the one
 * device's. */
extern PVOID AlertNotificationBuffer;
extern ACPI_INTERFACE_STANDARD AlertAcpiInterface;

/* ---- Entry and device creation ---------------------------------------------------------- */
KAPI_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI AlertAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS AlertCreateSymbolicLink(void);
void AlertDeleteSymbolicLink(void);
void NTAPI AlertUnload(PDRIVER_OBJECT DriverObject);

/* ---- PnP ---------------------------------------------------------------------------------- */
NTSTATUS NTAPI AlertDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AlertPnpCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS AlertStartDevice(PALERT_DEVICE_EXTENSION Extension, PIRP Irp);

/* ---- Slot notifications -------------------------------------------------------------------- */
void NTAPI AlertNotifyRoutine(PVOID NotificationContext, ULONG NotifyValue);
void AlertInitializeNotify(void);

/* ---- Hold queue and in-flight count --------------------------------------------------------- */
LONG AlertIncrementIo(PALERT_DEVICE_EXTENSION Extension);
LONG AlertDecrementIo(PALERT_DEVICE_EXTENSION Extension);
NTSTATUS NTAPI AlertDispatchAny(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS AlertQueueRequest(PALERT_DEVICE_EXTENSION Extension, PIRP Irp);
void AlertReleaseQueue(PALERT_DEVICE_EXTENSION Extension);
void NTAPI AlertCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AlertDispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AlertDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS AlertCompleteRequest(PIRP Irp, NTSTATUS Status);

/* ---- Power -------------------------------------------------------------------------------- */
NTSTATUS NTAPI AlertDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS AlertSetPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS AlertPassDownPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI AlertPowerCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

KAPI_END

#ifdef __cplusplus
static_assert(sizeof(ALERT_POWER_CONTEXT) == 8, "a power context is two 32-bit fields");
static_assert(__builtin_offsetof(ALERT_DEVICE_EXTENSION, PendingQueue) == 4);
static_assert(__builtin_offsetof(ALERT_DEVICE_EXTENSION, RemoveEvent) == 28);
static_assert(__builtin_offsetof(ALERT_DEVICE_EXTENSION, OutstandingIo) == 60);
static_assert(sizeof(ALERT_DEVICE_EXTENSION) == 72, "the extension as the 32-bit target lays it out");
#endif
