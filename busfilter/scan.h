/* The scan behind a bridge that is not in service yet: its records and totals, the routines
 * that fill them, and the PCI bus driver's private extensions as the bridge support reads them.
 *
 * The scan reaches functions that have no PDO yet, and the bridges above the hot-plug bridge,
 * through the root bus's own configuration routines (HotpPciReadConfig, HotpPciWriteConfig),
 * addressed by bus number and PCI_SLOT_NUMBER. */
#pragma once

#include "hotp.h"
#include "pciapi/pci.h"

KAPI_BEGIN

/* ---- The PCI bus driver's extensions ---------------------------------------------------------
 * Only these fields are read, at these byte offsets of the 32-bit layout. */
#define HOTP_PCI_PDO_EXTENSION_TYPE 0x69635030UL /* "0Pci" */
#define HOTP_PCI_FDO_EXTENSION_TYPE 0x69635031UL /* "1Pci" */

#define HOTP_PCI_EXTENSION_TYPE_OFFSET 0x04 /* ULONG, in both kinds */
#define HOTP_PCI_PDO_SLOT_OFFSET 0x50       /* ULONG: the function's PCI_SLOT_NUMBER */
#define HOTP_PCI_PDO_PARENT_OFFSET 0x58     /* FDO extension of the bus the function sits on */
#define HOTP_PCI_FDO_BRIDGE_PDO_OFFSET 0x50 /* DEVICE_OBJECT of the bridge producing the bus */
#define HOTP_PCI_FDO_ROOT_OFFSET 0x80       /* FDO extension of the root bus (a root: itself) */
#define HOTP_PCI_FDO_INTERFACE_OFFSET 0x8C  /* a root's PCI_BUS_INTERFACE_STANDARD */
#define HOTP_PCI_FDO_BUS_NUMBER_OFFSET 0x98 /* UCHAR: the number of the bus */

/* A field of an extension, by offset. */
#define HOTP_PCI_FIELD(Extension, Offset, Type) (*(Type *)((PUCHAR)(Extension) + (Offset)))

/* The parent FDO extension of a PCI bus driver's PDO, or NULL when the device object is not one
 * of its PDOs or its parent is not one of its FDO extensions. */
PVOID HotpPciParentFdoExtension(PDEVICE_OBJECT Pdo);

/* ---- The scan's records ---------------------------------------------------------------------- */
#define HOTP_MAX_BRIDGE_RECORDS 32

/* Kind of a record. */
#define HOTP_RECORD_EMPTY 0
#define HOTP_RECORD_ABOVE 1   /* a bridge between the root bus and the hot-plug bridge */
#define HOTP_RECORD_HOTPLUG 2 /* the hot-plug bridge itself */
#define HOTP_RECORD_BEHIND 3  /* a bridge the scan found */

/* One bridge on the path from the root bus to the bus being scanned. */
typedef struct _HOTP_BRIDGE_RECORD {
  ULONG Kind;
  ULONG Slot;              /* PCI_SLOT_NUMBER on its primary bus */
  UCHAR PrimaryBus;        /* where its configuration registers are reached */
  UCHAR SecondaryBus;
  UCHAR SubordinateBus;    /* as currently programmed */
  UCHAR SavedSubordinateBus; /* before the scan first raised it; 0: nothing saved */
  ULONG BridgeCount;       /* bridges found so far on its secondary bus */
  BOOLEAN MultiFunction;   /* the device under examination on its secondary bus */
} HOTP_BRIDGE_RECORD, *PHOTP_BRIDGE_RECORD;

/* One scan's findings. Paged pool, tag HOTP_POOL_TAG; the requirements expansion frees it. */
typedef struct _HOTP_SCAN_AREA {
  ULONG IoTotal;
  ULONG MemoryTotal;
  ULONG PrefetchTotal;
  ULONG MemoryLargest;
  ULONG PrefetchLargest;
  ULONG MaxBridgesPerBus;
  ULONG HotPlugIndex; /* the hot-plug bridge's record */
  ULONG CurrentIndex; /* the deepest record in use */
  HOTP_BRIDGE_RECORD Records[HOTP_MAX_BRIDGE_RECORDS];
} HOTP_SCAN_AREA, *PHOTP_SCAN_AREA;

/* ---- The scan's routines --------------------------------------------------------------------- */
BOOLEAN HotpRecordBridgeChain(PHOTP_SCAN_AREA Area, PHOTP_BUS_EXTENSION BusExtension,
                              UCHAR BusNumber, ULONG Slot, UCHAR SecondaryBus,
                              UCHAR SubordinateBus);
void HotpScanBus(PHOTP_SCAN_AREA Area, ULONG Index);
/* Whether a bridge beside the path from the root bus routes this bus number already. */
BOOLEAN HotpBusNumberRouted(PHOTP_SCAN_AREA Area, UCHAR BusNumber);
/* Searches the secondary bus of record Index from *Slot on; on TRUE, *Slot is the bridge. */
BOOLEAN HotpFindNextBridge(PHOTP_SCAN_AREA Area, ULONG Index, PULONG Slot);
/* Examines one device from function *Slot on; on TRUE, *Slot is the bridge found. */
BOOLEAN HotpScanDevice(PHOTP_SCAN_AREA Area, ULONG Index, PULONG Slot);
void HotpSizeBars(PHOTP_SCAN_AREA Area, UCHAR BusNumber, ULONG Slot);
/* Adds one BAR's value as read back after sizing to the totals of its kind. */
void HotpAddBar(PHOTP_SCAN_AREA Area, ULONG Value);
ULONG HotpBarSize(ULONG Value);
void HotpAddBridgeRecord(PHOTP_SCAN_AREA Area, ULONG Index, ULONG Slot, UCHAR PrimaryBus);
void HotpAssignBusNumbers(PHOTP_SCAN_AREA Area, ULONG Index, UCHAR PrimaryBus,
                          UCHAR SecondaryBus, UCHAR SubordinateBus);
void HotpRaiseSubordinateBus(PHOTP_SCAN_AREA Area, ULONG Count, UCHAR SubordinateBus);
void HotpClearBusNumbers(PHOTP_SCAN_AREA Area, ULONG Index);
void HotpRestoreSubordinateBus(PHOTP_SCAN_AREA Area);

KAPI_END

#ifdef __cplusplus
static_assert(sizeof(HOTP_BRIDGE_RECORD) == 20, "a record is five 32-bit words");
static_assert(offsetof(HOTP_SCAN_AREA, Records) == 32, "eight ULONGs before the records");
#endif
