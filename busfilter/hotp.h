/* ferrofilt: the hot-plug PCI bus filter.
 *
 * The driver owns two kinds of unnamed device object: a bus filter above each PCI bus (and each
 * PCI-to-PCI bridge it finds), and a child device filter directly above every PDO such a bus
 * reports. Both extensions begin with the same head, Signature then LowerDevice, so the routers
 * and the pass-through can serve either before they know which kind they hold. */
#pragma once

#include "kapi/driver.h"

#include "hotp_trace.h"

/* Pageable routines are placed in .text.page, which the linked module keeps as a section of its
 * own (PAGE), and each begins with PAGED_CODE(); resident routines (those that power requests and
 * completion routines reach, possibly at DISPATCH_LEVEL) carry neither and stay in .text. */
#define HOTP_PAGED __attribute__((section(".text.page")))

KAPI_BEGIN

/* The four letters of a signature are its bytes in memory order. */
#define HOTP_BUS_SIGNATURE 0x42706748UL   /* "HgpB" */
#define HOTP_CHILD_SIGNATURE 0x43706748UL /* "HgpC" */

/* Pool tags, as the platform stores them: the characters in memory order. */
#define HOTP_FAST_MUTEX_TAG 0x4D467048UL /* "HpFM" */
#define HOTP_POOL_TAG 0x20544F48UL       /* "HOT " */

/* The bus number and slot number a child starts with, before its bus driver reports them. */
#define HOTP_NOT_REPORTED 0xFFFFFFFFUL

/* DeviceFlags of a child filter. 0 means not classified yet, or the last classification failed.
 * A classified child holds exactly one of 1, 2, 8 and 16; PROGRAMMED is only ever added to
 * HOT_ADDED. */
#define HOTP_DEVICE_AT_BOOT 0x01
#define HOTP_DEVICE_HOT_ADDED 0x02
#define HOTP_DEVICE_PROGRAMMED 0x04
#define HOTP_DEVICE_PCI_PCI_BRIDGE 0x08
#define HOTP_DEVICE_HOST_PCI_BRIDGE 0x10

struct _HOTP_CHILD_EXTENSION;

/* What both extensions begin with. */
typedef struct _HOTP_COMMON_EXTENSION {
  ULONG Signature;
  PDEVICE_OBJECT LowerDevice; /* what IoAttachDeviceToDeviceStack returned ("Immediate") */
} HOTP_COMMON_EXTENSION, *PHOTP_COMMON_EXTENSION;

typedef struct _HOTP_BUS_EXTENSION {
  ULONG Signature; /* HOTP_BUS_SIGNATURE */
  PDEVICE_OBJECT LowerDevice;
  /* Allocated and initialised at AddDevice; no operation of the driver acquires it. */
  PFAST_MUTEX FastMutex;
  /* The child filters in the order they were attached; NULL when there is none. */
  struct _HOTP_CHILD_EXTENSION *ChildDevice;
  ULONG ChildDeviceCount;
  PDEVICE_OBJECT Self;   /* the bus filter's device object: the I/O object of its children's log entries */
  PDEVICE_OBJECT BusPdo; /* the PDO the bus filter was added for */
} HOTP_BUS_EXTENSION, *PHOTP_BUS_EXTENSION;

typedef struct _HOTP_CHILD_EXTENSION {
  ULONG Signature; /* HOTP_CHILD_SIGNATURE */
  PDEVICE_OBJECT LowerDevice;
  /* The child PDO's standard bus interface; its reference is held for the filter's whole life. */
  BUS_INTERFACE_STANDARD BusInterface;
  PHOTP_BUS_EXTENSION BusExtension; /* the bus filter that created this child filter */
  struct _HOTP_CHILD_EXTENSION *NextChildDevice;
  PDEVICE_OBJECT ChildPdo;
  ULONG BusNumber; /* HOTP_NOT_REPORTED until the bus driver reports it */
  ULONG UINumber;  /* the slot number; HOTP_NOT_REPORTED until reported */
  ULONG DeviceFlags;
  USHORT VendorId;
  USHORT DeviceId;
} HOTP_CHILD_EXTENSION, *PHOTP_CHILD_EXTENSION;

/* ---- Driver entry and routing ---------------------------------------------------------------- */
KAPI_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI HotpAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS NTAPI HotpDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI HotpDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS NTAPI HotpDispatchPassThrough(PDEVICE_OBJECT DeviceObject, PIRP Irp);

/* ---- PnP and power handlers of each kind ----------------------------------------------------- */
NTSTATUS HotpBusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp, PHOTP_BUS_EXTENSION Extension);
NTSTATUS HotpChildDeviceDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                    PHOTP_CHILD_EXTENSION Extension);
NTSTATUS HotpBusDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                              PHOTP_BUS_EXTENSION Extension);
NTSTATUS HotpChildDeviceDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                      PHOTP_CHILD_EXTENSION Extension);

/* ---- Child filters: attachment and the completions of their requests ------------------------- */
/* Completion of a successful BusRelations query on a bus filter; Context is its extension. */
NTSTATUS NTAPI HotpAttachDeviceRelations(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
/* Completions registered by the child filter, each with the child extension as Context. */
NTSTATUS NTAPI HotpPostProgramCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI HotpQueryCaps(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI HotpQueryBusInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NTAPI HotpQueryChildResources(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

/* ---- Configuration space of a child ---------------------------------------------------------- */
NTSTATUS HotpQueryBusInterface(PDEVICE_OBJECT Pdo, PBUS_INTERFACE_STANDARD BusInterface);
/* Extension is either kind: a bus filter's transfers nothing. Read is non-zero for a read. */
NTSTATUS HotpGetSetDeviceBusData(PVOID Extension, BOOLEAN Read, PVOID Buffer, ULONG Offset,
                                 ULONG Length);
NTSTATUS HotpProgramPCI(PHOTP_CHILD_EXTENSION Extension);
NTSTATUS HotpPostProgramPCI(PHOTP_CHILD_EXTENSION Extension);

/* The fast back-to-back decision for a hot-added device over its siblings on the segment. */
#define HOTP_FB2B_FAILED 0   /* a Status register could not be read */
#define HOTP_FB2B_ENABLE 1
#define HOTP_FB2B_DISABLE 2
#define HOTP_FB2B_CONFLICT 3 /* every sibling capable, the device not: the siblings give it up */
ULONG HotpGetFastB2bSetting(PHOTP_CHILD_EXTENSION Extension);
NTSTATUS HotpResolveFastB2bConflict(PHOTP_CHILD_EXTENSION Extension);

/* The attach (HOTP_MSG_FILTER_ATTACHED) or detach entry naming a child's PDO, written for the
 * bus filter that owns the child. */
VOID HotpLogFilterEntry(PHOTP_BUS_EXTENSION BusExtension, PDEVICE_OBJECT ChildPdo,
                        NTSTATUS ErrorCode);

/* ---- Bridges: the root bus's configuration routines, the scan and the requirements ----------- */
/* A root-bus configuration routine: Context (always NULL), bus number, PCI_SLOT_NUMBER value,
 * data, offset, length; returns the bytes transferred. */
typedef ULONG (NTAPI *HOTP_PCI_CONFIG_ROUTINE)(PVOID Context, UCHAR BusNumber, ULONG Slot, PVOID Buffer,
                                         ULONG Offset, ULONG Length);
extern HOTP_PCI_CONFIG_ROUTINE HotpPciReadConfig;
extern HOTP_PCI_CONFIG_ROUTINE HotpPciWriteConfig;
BOOLEAN HotpFindPciConfigRoutines(PDEVICE_OBJECT BusPdo);

struct _HOTP_SCAN_AREA;
void HotpScanBridge(PHOTP_BUS_EXTENSION BusExtension, UCHAR BusNumber, ULONG Slot,
                    struct _HOTP_SCAN_AREA **ScanArea);
NTSTATUS HotpFilterResourceRequirements(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                        PHOTP_BUS_EXTENSION BusExtension);
BOOLEAN HotpExpandBridgeRequirements(PHOTP_BUS_EXTENSION BusExtension,
                                     PIO_RESOURCE_REQUIREMENTS_LIST List);

KAPI_END

#ifdef __cplusplus
static_assert(offsetof(HOTP_BUS_EXTENSION, Signature) == offsetof(HOTP_COMMON_EXTENSION, Signature) &&
                  offsetof(HOTP_BUS_EXTENSION, LowerDevice) ==
                      offsetof(HOTP_COMMON_EXTENSION, LowerDevice),
              "the bus extension begins with the common head");
static_assert(offsetof(HOTP_CHILD_EXTENSION, Signature) ==
                      offsetof(HOTP_COMMON_EXTENSION, Signature) &&
                  offsetof(HOTP_CHILD_EXTENSION, LowerDevice) ==
                      offsetof(HOTP_COMMON_EXTENSION, LowerDevice),
              "the child extension begins with the common head");
#endif
