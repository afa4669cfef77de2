/* The PCI bus driver's public declarations: the slot number that names a function on its bus,
 * the configuration header's registers, and the configuration interface of a root bus, whose
 * ReadConfig and WriteConfig reach any function of the hierarchy by bus number and slot.
 * Written from the platform's published documentation; layouts are those of the 32-bit target. */
#pragma once

#include "kapi/base.h"
#include "kapi/pnp.h"

KAPI_BEGIN

/* ---- Slot numbers -------------------------------------------------------------------------- */
/* A function's position on its bus: device bits 0 to 4, function bits 5 to 7, the rest 0. */
typedef struct _PCI_SLOT_NUMBER {
  union {
    struct {
      ULONG DeviceNumber : 5;
      ULONG FunctionNumber : 3;
      ULONG Reserved : 24;
    } bits;
    ULONG AsULONG;
  } u;
} PCI_SLOT_NUMBER, *PPCI_SLOT_NUMBER;

#define PCI_MAX_DEVICES 32
#define PCI_MAX_FUNCTION 8
#define PCI_MAX_BRIDGE_NUMBER 0xFF

static inline ULONG PciMakeSlot(ULONG Device, ULONG Function) {
  return (Device & 0x1F) | ((Function & 0x7) << 5);
}
static inline ULONG PciSlotDevice(ULONG Slot) { return Slot & 0x1F; }
static inline ULONG PciSlotFunction(ULONG Slot) { return (Slot >> 5) & 0x7; }

/* ---- Configuration header ------------------------------------------------------------------ */
#define PCI_CONFIG_SPACE_LENGTH 256
#define PCI_COMMON_HDR_LENGTH 64
#define PCI_INVALID_VENDORID 0xFFFF

/* Registers common to every header type (byte offsets). */
#define PCI_VENDOR_ID_OFFSET 0x00
#define PCI_DEVICE_ID_OFFSET 0x02
#define PCI_COMMAND_OFFSET 0x04
#define PCI_STATUS_OFFSET 0x06
#define PCI_REVISION_ID_OFFSET 0x08
#define PCI_PROG_IF_OFFSET 0x09
#define PCI_SUB_CLASS_OFFSET 0x0A
#define PCI_BASE_CLASS_OFFSET 0x0B
#define PCI_CACHE_LINE_SIZE_OFFSET 0x0C
#define PCI_LATENCY_TIMER_OFFSET 0x0D
#define PCI_HEADER_TYPE_OFFSET 0x0E
#define PCI_BIST_OFFSET 0x0F
#define PCI_BASE_ADDRESSES_OFFSET 0x10

/* Type 0 (device) header. */
#define PCI_TYPE0_ADDRESSES 6
#define PCI_SUBSYSTEM_VENDOR_ID_OFFSET 0x2C
#define PCI_SUBSYSTEM_ID_OFFSET 0x2E
#define PCI_ROM_ADDRESS_OFFSET 0x30
#define PCI_CAPABILITIES_POINTER_OFFSET 0x34
#define PCI_INTERRUPT_LINE_OFFSET 0x3C
#define PCI_INTERRUPT_PIN_OFFSET 0x3D

/* Type 1 (PCI-to-PCI bridge) header. */
#define PCI_TYPE1_ADDRESSES 2
#define PCI_PRIMARY_BUS_OFFSET 0x18
#define PCI_SECONDARY_BUS_OFFSET 0x19
#define PCI_SUBORDINATE_BUS_OFFSET 0x1A
#define PCI_SECONDARY_LATENCY_OFFSET 0x1B
#define PCI_IO_BASE_OFFSET 0x1C
#define PCI_IO_LIMIT_OFFSET 0x1D
#define PCI_SECONDARY_STATUS_OFFSET 0x1E
#define PCI_MEMORY_BASE_OFFSET 0x20
#define PCI_MEMORY_LIMIT_OFFSET 0x22
#define PCI_PREFETCH_BASE_OFFSET 0x24
#define PCI_PREFETCH_LIMIT_OFFSET 0x26
#define PCI_PREFETCH_BASE_UPPER_OFFSET 0x28
#define PCI_PREFETCH_LIMIT_UPPER_OFFSET 0x2C
#define PCI_IO_BASE_UPPER_OFFSET 0x30
#define PCI_IO_LIMIT_UPPER_OFFSET 0x32
#define PCI_BRIDGE_ROM_ADDRESS_OFFSET 0x38
#define PCI_BRIDGE_CONTROL_OFFSET 0x3E

/* Header Type: the layout in bits 0 to 6, multi-function in bit 7. */
#define PCI_DEVICE_TYPE 0x00
#define PCI_BRIDGE_TYPE 0x01
#define PCI_CARDBUS_BRIDGE_TYPE 0x02
#define PCI_MULTIFUNCTION 0x80
#define PCI_CONFIGURATION_TYPE(HeaderType) ((HeaderType) & ~PCI_MULTIFUNCTION)

/* Command register bits. */
#define PCI_ENABLE_IO_SPACE 0x0001
#define PCI_ENABLE_MEMORY_SPACE 0x0002
#define PCI_ENABLE_BUS_MASTER 0x0004
#define PCI_ENABLE_SPECIAL_CYCLES 0x0008
#define PCI_ENABLE_WRITE_AND_INVALIDATE 0x0010
#define PCI_ENABLE_VGA_COMPATIBLE_PALETTE 0x0020
#define PCI_ENABLE_PARITY 0x0040
#define PCI_ENABLE_WAIT_CYCLE 0x0080
#define PCI_ENABLE_SERR 0x0100
#define PCI_ENABLE_FAST_BACK_TO_BACK 0x0200

/* Status register bits. */
#define PCI_STATUS_CAPABILITIES_LIST 0x0010
#define PCI_STATUS_66MHZ_CAPABLE 0x0020
#define PCI_STATUS_FAST_BACK_TO_BACK 0x0080

/* Base Address Register bits. */
#define PCI_ADDRESS_IO_SPACE 0x00000001
#define PCI_ADDRESS_MEMORY_TYPE_MASK 0x00000006
#define PCI_TYPE_32BIT 0x0
#define PCI_TYPE_64BIT 0x4
#define PCI_ADDRESS_MEMORY_PREFETCHABLE 0x00000008
#define PCI_ADDRESS_IO_ADDRESS_MASK 0xFFFFFFFC
#define PCI_ADDRESS_MEMORY_ADDRESS_MASK 0xFFFFFFF0

/* Class codes the bus driver tells apart. */
#define PCI_CLASS_DISPLAY_CTLR 0x03
#define PCI_CLASS_BRIDGE_DEV 0x06
#define PCI_SUBCLASS_BR_HOST 0x00
#define PCI_SUBCLASS_BR_PCI_TO_PCI 0x04
#define PCI_SUBCLASS_BR_CARDBUS 0x07

/* The first 64 bytes of a function's space, as a device or as a bridge sees them. */
typedef struct _PCI_COMMON_HEADER {
  USHORT VendorID;
  USHORT DeviceID;
  USHORT Command;
  USHORT Status;
  UCHAR RevisionID;
  UCHAR ProgIf;
  UCHAR SubClass;
  UCHAR BaseClass;
  UCHAR CacheLineSize;
  UCHAR LatencyTimer;
  UCHAR HeaderType;
  UCHAR BIST;
  union {
    struct {
      ULONG BaseAddresses[PCI_TYPE0_ADDRESSES];
      ULONG CIS;
      USHORT SubVendorID;
      USHORT SubSystemID;
      ULONG ROMBaseAddress;
      UCHAR CapabilitiesPtr;
      UCHAR Reserved1[3];
      ULONG Reserved2;
      UCHAR InterruptLine;
      UCHAR InterruptPin;
      UCHAR MinimumGrant;
      UCHAR MaximumLatency;
    } type0;
    struct {
      ULONG BaseAddresses[PCI_TYPE1_ADDRESSES];
      UCHAR PrimaryBus;
      UCHAR SecondaryBus;
      UCHAR SubordinateBus;
      UCHAR SecondaryLatency;
      UCHAR IOBase;
      UCHAR IOLimit;
      USHORT SecondaryStatus;
      USHORT MemoryBase;
      USHORT MemoryLimit;
      USHORT PrefetchBase;
      USHORT PrefetchLimit;
      ULONG PrefetchBaseUpper32;
      ULONG PrefetchLimitUpper32;
      USHORT IOBaseUpper16;
      USHORT IOLimitUpper16;
      UCHAR CapabilitiesPtr;
      UCHAR Reserved1[3];
      ULONG ROMBaseAddress;
      UCHAR InterruptLine;
      UCHAR InterruptPin;
      USHORT BridgeControl;
    } type1;
  } u;
} PCI_COMMON_HEADER, *PPCI_COMMON_HEADER;

/* ---- The root bus's configuration interface ------------------------------------------------ */
/* Reads or writes Length bytes at Offset of the function at Slot on bus BusNumber, reached
 * through the bridges' current bus numbers; returns the bytes transferred. A function that no
 * bridge routes to reads all-ones and ignores writes. Context may be NULL. */
typedef ULONG (NTAPI *PCI_READ_WRITE_CONFIG)(PVOID Context, UCHAR BusNumber, ULONG Slot, PVOID Buffer,
                                       ULONG Offset, ULONG Length);
typedef void (NTAPI *PCI_PIN_TO_LINE)(PVOID Context, PVOID PciData);
typedef void (NTAPI *PCI_LINE_TO_PIN)(PVOID Context, PVOID PciNewData, PVOID PciOldData);

typedef struct _PCI_BUS_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PCI_READ_WRITE_CONFIG ReadConfig;
  PCI_READ_WRITE_CONFIG WriteConfig;
  PCI_PIN_TO_LINE PinToLine;
  PCI_LINE_TO_PIN LineToPin;
} PCI_BUS_INTERFACE_STANDARD, *PPCI_BUS_INTERFACE_STANDARD;

#define PCI_BUS_INTERFACE_STANDARD_VERSION 1

KAPI_END

#ifdef __cplusplus
static_assert(sizeof(PCI_SLOT_NUMBER) == 4, "PCI_SLOT_NUMBER is one ULONG");
static_assert(sizeof(PCI_COMMON_HEADER) == PCI_COMMON_HDR_LENGTH, "the common header is 64 bytes");
static_assert(offsetof(PCI_COMMON_HEADER, u.type1.PrimaryBus) == PCI_PRIMARY_BUS_OFFSET,
              "bus numbers at 0x18");
static_assert(offsetof(PCI_COMMON_HEADER, u.type1.BridgeControl) == PCI_BRIDGE_CONTROL_OFFSET,
              "bridge control at 0x3E");
static_assert(offsetof(PCI_COMMON_HEADER, u.type0.InterruptLine) == PCI_INTERRUPT_LINE_OFFSET,
              "interrupt line at 0x3C");
static_assert(offsetof(PCI_BUS_INTERFACE_STANDARD, ReadConfig) == 0x10, "ReadConfig at 0x10");
static_assert(offsetof(PCI_BUS_INTERFACE_STANDARD, WriteConfig) == 0x14, "WriteConfig at 0x14");
#endif
