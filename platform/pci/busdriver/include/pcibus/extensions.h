// The PCI bus driver's private device extensions. Their layout on the 32-bit target is fixed:
// other drivers walk from a PDO to its bus, from a bus to its root and the root's configuration
// interface at the offsets asserted below, so a field may only be added in a reserved gap.
#pragma once

#include "kapi/kernel.h"
#include "pciapi/pci.h"

namespace pci {

// The type word at offset 4 of every extension of this driver ("0Pci", "1Pci", "RPci" in
// memory order).
constexpr ULONG kPdoExtensionType = 0x69635030;
constexpr ULONG kFdoExtensionType = 0x69635031;
constexpr ULONG kRootPdoExtensionType = 0x69635052;

struct PciFdoExtension;

// What the bus driver knows of one Base Address Register (or a pair for a 64-bit one).
enum class BarKind : UCHAR { None, Io, Memory, Memory64, Prefetch, Prefetch64 };
struct PciBar {
  BarKind Kind;
  UCHAR Index;  // the register's index (0 to 5); a 64-bit BAR also uses Index + 1
  USHORT Reserved;
  ULONG Size;
};
static_assert(sizeof(PciBar) == 8);

// Where a child PDO stands in its life.
enum class PdoState : ULONG {
  NotStarted,
  Started,
  Stopped,
  SurpriseRemoved,
  Removed,  // REMOVE_DEVICE came while the function was still there; the PDO stays
};

// The extension of a PDO for one function.
struct PciPdoExtension {
  PDEVICE_OBJECT Self;                    // 0x00
  ULONG ExtensionType;                    // 0x04 kPdoExtensionType
  PciPdoExtension* Next;                  // 0x08 the next child of the bus, in (device, function) order
  ULONG Function;                         // 0x0C the function's identity in the hardware model
  PdoState State;                         // 0x10
  BOOLEAN Present;                        // 0x14 the function was there at the last enumeration
  BOOLEAN ReportedMissing;                // 0x15 left out of BusRelations since it went away
  BOOLEAN IsBridge;                       // 0x16 a PCI-to-PCI bridge (type 1 header, class 06/04)
  UCHAR HeaderType;                       // 0x17 with the multi-function bit
  LONG InterfaceReferences;               // 0x18 bus interfaces handed out and not given back
  DEVICE_POWER_STATE DevicePowerState;    // 0x1C
  USHORT VendorId;                        // 0x20
  USHORT DeviceId;                        // 0x22
  UCHAR BaseClass;                        // 0x24
  UCHAR SubClass;                         // 0x25
  UCHAR ProgIf;                           // 0x26
  UCHAR RevisionId;                       // 0x27
  ULONG UINumber;                         // 0x28 the slot's number, 0xFFFFFFFF outside slots
  ULONG RequirementLists;                 // 0x2C alternative lists a bridge asks for (1 or more)
  BOOLEAN FoundDecoding;                  // 0x30 the firmware left it decoding (present at boot)
  BOOLEAN WindowsProgrammed;              // 0x31 a bridge whose windows were set at start
  USHORT Reserved32;                      // 0x32
  ULONG Reserved34[7];                    // 0x34
  PCI_SLOT_NUMBER Slot;                   // 0x50 the function on its bus
  ULONG Reserved54;                       // 0x54
  PciFdoExtension* ParentFdoExtension;    // 0x58 the bus the function sits on
  PciBar Bars[PCI_TYPE0_ADDRESSES];       // 0x5C
};

// The extension of an FDO, one per PCI bus (the root bus, and the secondary bus of each bridge).
struct PciFdoExtension {
  PDEVICE_OBJECT Self;                          // 0x00
  ULONG ExtensionType;                          // 0x04 kFdoExtensionType
  PDEVICE_OBJECT LowerDevice;                   // 0x08 what AddDevice attached to
  PDEVICE_OBJECT StackPdo;                      // 0x0C the bottom of this bus's stack
  PciPdoExtension* Children;                    // 0x10 in (device, function) order
  ULONG ChildCount;                             // 0x14
  KSPIN_LOCK ChildLock;                         // 0x18 guards the child list against readers
  BOOLEAN Started;                              // 0x1C
  BOOLEAN Removed;                              // 0x1D
  BOOLEAN IsRoot;                               // 0x1E
  UCHAR Reserved1F;                             // 0x1F
  ULONG Reserved20[12];                         // 0x20
  PDEVICE_OBJECT PhysicalDeviceObject;          // 0x50 the bridge's PDO; NULL for a root bus
  ULONG Reserved54[11];                         // 0x54
  PciFdoExtension* BusRootFdoExtension;         // 0x80 the root of this hierarchy (itself for a root)
  ULONG Reserved84[2];                          // 0x84
  PPCI_BUS_INTERFACE_STANDARD PciBusInterface;  // 0x8C a root's configuration interface
  ULONG Reserved90[2];                          // 0x90
  UCHAR BaseBus;                                // 0x98 the number of this bus
  UCHAR Reserved99[3];                          // 0x99
  PCI_BUS_INTERFACE_STANDARD RootInterface;     // 0x9C what PciBusInterface points to in a root
};

// The extension of the root bus's PDO, which the platform creates for a hierarchy.
struct PciRootPdoExtension {
  PDEVICE_OBJECT Self;                  // 0x00
  ULONG ExtensionType;                  // 0x04 kRootPdoExtensionType
  UCHAR RootBus;                        // 0x08
  UCHAR Reserved09[3];
  DEVICE_POWER_STATE DevicePowerState;  // 0x0C
  BOOLEAN Started;                      // 0x10
};

// Every extension of this driver begins with these two fields.
struct PciCommonExtension {
  PDEVICE_OBJECT Self;
  ULONG ExtensionType;
};

static_assert(offsetof(PciPdoExtension, ExtensionType) == 0x04);
static_assert(offsetof(PciPdoExtension, Slot) == 0x50);
static_assert(offsetof(PciPdoExtension, ParentFdoExtension) == 0x58);
static_assert(offsetof(PciFdoExtension, ExtensionType) == 0x04);
static_assert(offsetof(PciFdoExtension, PhysicalDeviceObject) == 0x50);
static_assert(offsetof(PciFdoExtension, BusRootFdoExtension) == 0x80);
static_assert(offsetof(PciFdoExtension, PciBusInterface) == 0x8C);
static_assert(offsetof(PciFdoExtension, BaseBus) == 0x98);
static_assert(offsetof(PciRootPdoExtension, ExtensionType) == 0x04);
static_assert(offsetof(PciCommonExtension, ExtensionType) == 0x04);

}  // namespace pci
