/* The scan behind a bridge that is not in service yet.
 *
 * The buses behind the bridge are walked depth first. Every bridge found is given temporary
 * bus numbers above everything numbered so far, so that configuration cycles reach the bus
 * behind it; for them to get there, the Subordinate Bus Number of every bridge on the path from
 * the root bus is raised as needed. A number that another bridge of the machine routes already
 * is not taken: that bridge is counted, and what lies behind it stays unknown. The BARs of every ordinary function are sized and added up
 * by kind. A found bridge's numbers are cleared as soon as its subtree has been scanned, and the
 * bridges on the path get their Subordinate Bus Numbers back at the end.
 *
 * The records are a stack along the path: the bridges above the hot-plug bridge from the root
 * bus down, the hot-plug bridge, then one record per bridge nested behind it on the path being
 * scanned. There are 32 of them; a bridge that would need a record past the last is counted but
 * not descended into, and no write ever goes past the records. */
#include "scan.h"

/* The register block of the six BARs. */
#define HOTP_BAR_BLOCK_LENGTH (PCI_TYPE0_ADDRESSES * sizeof(ULONG))

/* Sums saturate: a total that wrapped would ask for a window smaller than what lies behind. */
HOTP_PAGED static ULONG HotpAddSaturated(ULONG Total, ULONG Size) {
  PAGED_CODE();
  return Total > 0xFFFFFFFFUL - Size ? 0xFFFFFFFFUL : Total + Size;
}

HOTP_PAGED static ULONG HotpReadHeader(UCHAR BusNumber, ULONG Slot, PPCI_COMMON_HEADER Header) {
  PAGED_CODE();
  RtlZeroMemory(Header, sizeof(*Header));
  return HotpPciReadConfig(NULL, BusNumber, Slot, Header, 0, PCI_COMMON_HDR_LENGTH);
}

/* A PCI-to-PCI or CardBus bridge: both keep their bus numbers at 0x18 to 0x1A. */
HOTP_PAGED static BOOLEAN HotpIsBridgeHeader(PPCI_COMMON_HEADER Header) {
  PAGED_CODE();
  UCHAR Layout = PCI_CONFIGURATION_TYPE(Header->HeaderType);

  return (BOOLEAN)((Layout == PCI_BRIDGE_TYPE || Layout == PCI_CARDBUS_BRIDGE_TYPE) &&
                   Header->BaseClass == PCI_CLASS_BRIDGE_DEV &&
                   (Header->SubClass == PCI_SUBCLASS_BR_PCI_TO_PCI ||
                    Header->SubClass == PCI_SUBCLASS_BR_CARDBUS));
}

HOTP_PAGED static void HotpWriteBusNumbers(PHOTP_BRIDGE_RECORD Record, UCHAR PrimaryBus,
                                           UCHAR SecondaryBus, UCHAR SubordinateBus) {
  PAGED_CODE();
  UCHAR Numbers[3];
  Numbers[0] = PrimaryBus;
  Numbers[1] = SecondaryBus;
  Numbers[2] = SubordinateBus;
  HotpPciWriteConfig(NULL, Record->PrimaryBus, Record->Slot, Numbers, PCI_PRIMARY_BUS_OFFSET,
                     sizeof(Numbers));
}

HOTP_PAGED static void HotpWriteSubordinateBus(PHOTP_BRIDGE_RECORD Record, UCHAR SubordinateBus) {
  PAGED_CODE();
  HotpPciWriteConfig(NULL, Record->PrimaryBus, Record->Slot, &SubordinateBus,
                     PCI_SUBORDINATE_BUS_OFFSET, 1);
}

HOTP_PAGED void HotpScanBridge(PHOTP_BUS_EXTENSION BusExtension, UCHAR BusNumber, ULONG Slot,
                               PHOTP_SCAN_AREA *ScanArea) {
  PAGED_CODE();
  PCI_COMMON_HEADER Header;
  PHOTP_SCAN_AREA Area;
  ULONG Read;

  *ScanArea = NULL;

  Read = HotpReadHeader(BusNumber, Slot, &Header);
  if (Read < PCI_COMMON_HDR_LENGTH) {
    return;
  }
  /* A bridge in service already has its windows. */
  if (Header.Command & (PCI_ENABLE_IO_SPACE | PCI_ENABLE_MEMORY_SPACE | PCI_ENABLE_BUS_MASTER)) {
    return;
  }

  Area = (PHOTP_SCAN_AREA)ExAllocatePoolWithTag(PagedPool, sizeof(HOTP_SCAN_AREA), HOTP_POOL_TAG);
  if (Area == NULL) {
    return;
  }
  RtlZeroMemory(Area, sizeof(*Area));

  if (!HotpRecordBridgeChain(Area, BusExtension, BusNumber, Slot, Header.u.type1.SecondaryBus,
                             Header.u.type1.SubordinateBus)) {
    ExFreePoolWithTag(Area, HOTP_POOL_TAG);
    return;
  }

  HotpScanBus(Area, Area->HotPlugIndex);
  HotpRestoreSubordinateBus(Area);

  *ScanArea = Area;
}

HOTP_PAGED BOOLEAN HotpRecordBridgeChain(PHOTP_SCAN_AREA Area, PHOTP_BUS_EXTENSION BusExtension,
                                         UCHAR BusNumber, ULONG Slot, UCHAR SecondaryBus,
                                         UCHAR SubordinateBus) {
  PAGED_CODE();
  PVOID FirstFdo;
  PVOID Fdo;
  ULONG Count;
  ULONG Index;

  /* Count the bridges between the hot-plug bridge's bus and the root bus. The walk stops at
   * the limit, so a chain that never reaches a root cannot keep it going. */
  FirstFdo = HotpPciParentFdoExtension(BusExtension->BusPdo);
  if (FirstFdo == NULL) {
    return FALSE;
  }
  Count = 0;
  for (Fdo = FirstFdo; Fdo != HOTP_PCI_FIELD(Fdo, HOTP_PCI_FDO_ROOT_OFFSET, PVOID);) {
    if (Count >= HOTP_MAX_BRIDGE_RECORDS) {
      break;
    }
    Fdo = HotpPciParentFdoExtension(HOTP_PCI_FIELD(Fdo, HOTP_PCI_FDO_BRIDGE_PDO_OFFSET,
                                                   PDEVICE_OBJECT));
    if (Fdo == NULL) {
      return FALSE;
    }
    Count++;
  }
  if (Count >= HOTP_MAX_BRIDGE_RECORDS) {
    return FALSE;
  }

  Area->HotPlugIndex = Count;
  Area->CurrentIndex = Count;
  Area->Records[Count].Kind = HOTP_RECORD_HOTPLUG;
  Area->Records[Count].Slot = Slot;
  Area->Records[Count].PrimaryBus = BusNumber;
  Area->Records[Count].SecondaryBus = SecondaryBus;
  Area->Records[Count].SubordinateBus = SubordinateBus;
  Area->Records[Count].SavedSubordinateBus = 0;

  /* Walk up again, filling the records below it: the bridge on the root bus is record 0. */
  Fdo = FirstFdo;
  for (Index = Count; Index > 0; Index--) {
    PHOTP_BRIDGE_RECORD Record = &Area->Records[Index - 1];
    PDEVICE_OBJECT BridgePdo = HOTP_PCI_FIELD(Fdo, HOTP_PCI_FDO_BRIDGE_PDO_OFFSET, PDEVICE_OBJECT);
    PVOID ParentFdo = HotpPciParentFdoExtension(BridgePdo);
    PCI_COMMON_HEADER Header;

    Record->Kind = HOTP_RECORD_ABOVE;
    Record->Slot = HOTP_PCI_FIELD(BridgePdo->DeviceExtension, HOTP_PCI_PDO_SLOT_OFFSET, ULONG);
    Record->PrimaryBus = HOTP_PCI_FIELD(ParentFdo, HOTP_PCI_FDO_BUS_NUMBER_OFFSET, UCHAR);
    /* Without its real Subordinate Bus Number the bridge could not be given it back after a
     * raise (0 is the mark for nothing saved): refused, before anything has been written. */
    if (HotpReadHeader(Record->PrimaryBus, Record->Slot, &Header) < PCI_COMMON_HDR_LENGTH) {
      return FALSE;
    }
    Record->SecondaryBus = Header.u.type1.SecondaryBus;
    Record->SubordinateBus = Header.u.type1.SubordinateBus;
    Record->SavedSubordinateBus = 0;
    Fdo = ParentFdo;
  }
  return TRUE;
}

HOTP_PAGED void HotpScanBus(PHOTP_SCAN_AREA Area, ULONG Index) {
  PAGED_CODE();
  PHOTP_BRIDGE_RECORD Parent = &Area->Records[Index];
  ULONG Slot;
  UCHAR Number;

  Parent->MultiFunction = FALSE;
  Slot = PciMakeSlot(0, 0);
  while (HotpFindNextBridge(Area, Index, &Slot)) {
    ULONG Device = PciSlotDevice(Slot);
    ULONG Function = PciSlotFunction(Slot);

    Number = (UCHAR)(Parent->SubordinateBus + 1);
    if (Area->CurrentIndex + 1 < HOTP_MAX_BRIDGE_RECORDS && !HotpBusNumberRouted(Area, Number)) {
      ULONG Child;

      Area->CurrentIndex++;
      Child = Area->CurrentIndex;
      HotpAddBridgeRecord(Area, Child, Slot, Parent->SecondaryBus);
      HotpAssignBusNumbers(Area, Child, Parent->SecondaryBus, Number, Number);
      HotpScanBus(Area, Child);
      HotpClearBusNumbers(Area, Child);
      Area->CurrentIndex--;
    }
    /* Otherwise the bridge lies too deep for a record of its own, or the next number belongs
     * to another bridge already: counted, not descended into. */

    if (Parent->MultiFunction && Function < PCI_MAX_FUNCTION - 1) {
      Slot = PciMakeSlot(Device, Function + 1);
    } else if (Device < PCI_MAX_DEVICES - 1) {
      Slot = PciMakeSlot(Device + 1, 0);
    } else {
      break;
    }
  }
}

/* Whether a bridge of the machine routes the bus number already. Any such bridge sits on a bus
 * of the path (the root bus, or the secondary bus of a bridge above the hot-plug bridge), beside
 * the path's own bridge there: a bridge elsewhere is reached only through one of those. Giving
 * the number to a bridge behind the hot-plug bridge would make two bridges claim one bus, and
 * the scan would reach into the other bridge's running hierarchy. A header that comes back short
 * is taken as absent, as in the scan itself. */
HOTP_PAGED BOOLEAN HotpBusNumberRouted(PHOTP_SCAN_AREA Area, UCHAR BusNumber) {
  PAGED_CODE();
  ULONG Index;

  for (Index = 0; Index <= Area->HotPlugIndex && Index < HOTP_MAX_BRIDGE_RECORDS; Index++) {
    PHOTP_BRIDGE_RECORD OnPath = &Area->Records[Index];
    ULONG Device;

    for (Device = 0; Device < PCI_MAX_DEVICES; Device++) {
      ULONG Functions = PCI_MAX_FUNCTION;
      ULONG Function;

      for (Function = 0; Function < Functions; Function++) {
        ULONG Position = PciMakeSlot(Device, Function);
        PCI_COMMON_HEADER Header;

        if (HotpReadHeader(OnPath->PrimaryBus, Position, &Header) < PCI_COMMON_HDR_LENGTH ||
            Header.VendorID == PCI_INVALID_VENDORID || Header.DeviceID == 0xFFFF) {
          break;
        }
        if (Function == 0 && (Header.HeaderType & PCI_MULTIFUNCTION) == 0) {
          Functions = 1;
        }
        if (Position == OnPath->Slot || !HotpIsBridgeHeader(&Header) ||
            Header.u.type1.SecondaryBus == 0) {
          continue;
        }
        if (Header.u.type1.SecondaryBus <= BusNumber &&
            BusNumber <= Header.u.type1.SubordinateBus) {
          return TRUE;
        }
      }
    }
  }
  return FALSE;
}

HOTP_PAGED BOOLEAN HotpFindNextBridge(PHOTP_SCAN_AREA Area, ULONG Index, PULONG Slot) {
  PAGED_CODE();
  ULONG Device;
  ULONG Function;

  /* A bus numbered 0 is the root's: a bridge not numbered yet, or a number that wrapped. */
  if (Area->Records[Index].SecondaryBus == 0) {
    return FALSE;
  }
  Function = PciSlotFunction(*Slot);
  for (Device = PciSlotDevice(*Slot); Device < PCI_MAX_DEVICES; Device++, Function = 0) {
    ULONG Position = PciMakeSlot(Device, Function);
    if (HotpScanDevice(Area, Index, &Position)) {
      *Slot = Position;
      return TRUE;
    }
  }
  return FALSE;
}

HOTP_PAGED BOOLEAN HotpScanDevice(PHOTP_SCAN_AREA Area, ULONG Index, PULONG Slot) {
  PAGED_CODE();
  PHOTP_BRIDGE_RECORD Parent = &Area->Records[Index];
  UCHAR BusNumber = Parent->SecondaryBus;
  ULONG Device = PciSlotDevice(*Slot);
  ULONG Function;

  for (Function = PciSlotFunction(*Slot); Function < PCI_MAX_FUNCTION; Function++) {
    ULONG Position = PciMakeSlot(Device, Function);
    PCI_COMMON_HEADER Header;
    ULONG Read;

    /* A header that came back short is not trusted: the function counts as absent. */
    Read = HotpReadHeader(BusNumber, Position, &Header);
    if (Read < PCI_COMMON_HDR_LENGTH || Header.VendorID == PCI_INVALID_VENDORID ||
        Header.DeviceID == 0xFFFF) {
      Parent->MultiFunction = FALSE;
      return FALSE;
    }
    if (Function == 0) {
      Parent->MultiFunction = (Header.HeaderType & PCI_MULTIFUNCTION) != 0;
    }

    if (PCI_CONFIGURATION_TYPE(Header.HeaderType) == PCI_DEVICE_TYPE) {
      HotpSizeBars(Area, BusNumber, Position);
    } else if (HotpIsBridgeHeader(&Header)) {
      Parent->BridgeCount++;
      if (Parent->BridgeCount > Area->MaxBridgesPerBus) {
        Area->MaxBridgesPerBus = Parent->BridgeCount;
      }
      *Slot = Position;
      return TRUE;
    }

    if (Function == 0 && !Parent->MultiFunction) {
      return FALSE;
    }
  }
  return FALSE;
}

HOTP_PAGED void HotpSizeBars(PHOTP_SCAN_AREA Area, UCHAR BusNumber, ULONG Slot) {
  PAGED_CODE();
  ULONG Bars[PCI_TYPE0_ADDRESSES];
  ULONG Register;

  /* The registers keep what they read back until the bus driver assigns resources. */
  RtlFillMemory(Bars, sizeof(Bars), 0xFF);
  HotpPciWriteConfig(NULL, BusNumber, Slot, Bars, PCI_BASE_ADDRESSES_OFFSET, HOTP_BAR_BLOCK_LENGTH);
  RtlZeroMemory(Bars, sizeof(Bars));
  HotpPciReadConfig(NULL, BusNumber, Slot, Bars, PCI_BASE_ADDRESSES_OFFSET, HOTP_BAR_BLOCK_LENGTH);

  for (Register = 0; Register < PCI_TYPE0_ADDRESSES; Register++) {
    ULONG Value = Bars[Register];
    HotpAddBar(Area, Value);
    /* A memory BAR with bit 2 set is the lower half of a 64-bit BAR: the next register is its
     * upper half. */
    if ((Value & PCI_ADDRESS_IO_SPACE) == 0 && (Value & PCI_TYPE_64BIT) != 0) {
      Register++;
    }
  }
}

HOTP_PAGED void HotpAddBar(PHOTP_SCAN_AREA Area, ULONG Value) {
  PAGED_CODE();
  ULONG Size;

  if ((Value & ~(ULONG)PCI_ADDRESS_IO_SPACE) == 0) {
    return; /* not implemented */
  }
  Size = HotpBarSize(Value);
  if (Value & PCI_ADDRESS_IO_SPACE) {
    Area->IoTotal = HotpAddSaturated(Area->IoTotal, Size);
  } else if (Value & PCI_ADDRESS_MEMORY_PREFETCHABLE) {
    Area->PrefetchTotal = HotpAddSaturated(Area->PrefetchTotal, Size);
    if (Size > Area->PrefetchLargest) {
      Area->PrefetchLargest = Size;
    }
  } else {
    Area->MemoryTotal = HotpAddSaturated(Area->MemoryTotal, Size);
    if (Size > Area->MemoryLargest) {
      Area->MemoryLargest = Size;
    }
  }
}

/* The lowest address bit still set is the size. That serves BARs that implement every upper
 * bit (the size is then the two's complement of the masked value) and I/O BARs whose upper 16
 * bits read 0 (0x0000FF01 is 0x100 bytes) alike. */
HOTP_PAGED ULONG HotpBarSize(ULONG Value) {
  PAGED_CODE();
  ULONG Address = (Value & PCI_ADDRESS_IO_SPACE) ? (Value & PCI_ADDRESS_IO_ADDRESS_MASK)
                                                  : (Value & PCI_ADDRESS_MEMORY_ADDRESS_MASK);
  return Address & (~Address + 1);
}

HOTP_PAGED void HotpAddBridgeRecord(PHOTP_SCAN_AREA Area, ULONG Index, ULONG Slot,
                                    UCHAR PrimaryBus) {
  PAGED_CODE();
  PHOTP_BRIDGE_RECORD Record = &Area->Records[Index];

  RtlZeroMemory(Record, sizeof(*Record));
  Record->Kind = HOTP_RECORD_BEHIND;
  Record->Slot = Slot;
  Record->PrimaryBus = PrimaryBus;
}

HOTP_PAGED void HotpAssignBusNumbers(PHOTP_SCAN_AREA Area, ULONG Index, UCHAR PrimaryBus,
                                     UCHAR SecondaryBus, UCHAR SubordinateBus) {
  PAGED_CODE();
  PHOTP_BRIDGE_RECORD Record = &Area->Records[Index];

  /* The bridges on the path must forward the new numbers before the new bridge uses them. */
  HotpRaiseSubordinateBus(Area, Index, SubordinateBus);

  Record->PrimaryBus = PrimaryBus;
  Record->SecondaryBus = SecondaryBus;
  Record->SubordinateBus = SubordinateBus;
  HotpWriteBusNumbers(Record, PrimaryBus, SecondaryBus, SubordinateBus);
}

HOTP_PAGED void HotpRaiseSubordinateBus(PHOTP_SCAN_AREA Area, ULONG Count, UCHAR SubordinateBus) {
  PAGED_CODE();
  ULONG Index;

  if (Count > HOTP_MAX_BRIDGE_RECORDS) {
    Count = HOTP_MAX_BRIDGE_RECORDS;
  }
  for (Index = 0; Index < Count; Index++) {
    PHOTP_BRIDGE_RECORD Record = &Area->Records[Index];
    if (Record->SubordinateBus >= SubordinateBus) {
      continue;
    }
    if (Record->SavedSubordinateBus == 0) {
      Record->SavedSubordinateBus = Record->SubordinateBus;
    }
    Record->SubordinateBus = SubordinateBus;
    HotpWriteSubordinateBus(Record, SubordinateBus);
  }
}

HOTP_PAGED void HotpClearBusNumbers(PHOTP_SCAN_AREA Area, ULONG Index) {
  PAGED_CODE();
  PHOTP_BRIDGE_RECORD Record = &Area->Records[Index];

  HotpWriteBusNumbers(Record, 0, 0, 0);
  Record->PrimaryBus = 0;
  Record->SecondaryBus = 0;
  Record->SubordinateBus = 0;
}

HOTP_PAGED void HotpRestoreSubordinateBus(PHOTP_SCAN_AREA Area) {
  PAGED_CODE();
  ULONG Index;

  /* The records keep the raised values; only the hardware gets the saved ones back. */
  for (Index = 0; Index < HOTP_MAX_BRIDGE_RECORDS; Index++) {
    PHOTP_BRIDGE_RECORD Record = &Area->Records[Index];
    if (Record->Kind != HOTP_RECORD_ABOVE && Record->Kind != HOTP_RECORD_HOTPLUG) {
      break;
    }
    if (Record->SavedSubordinateBus != 0) {
      HotpWriteSubordinateBus(Record, Record->SavedSubordinateBus);
    }
  }
}
