/* IRP_MN_FILTER_RESOURCE_REQUIREMENTS on a bus filter: a bridge that is not in service yet gets
 * I/O, memory and prefetchable windows large enough for everything behind it.
 *
 * The bridge's list is copied with room for one more descriptor per alternative list, the
 * hierarchy behind the bridge is scanned, and the lengths of its preferred window descriptors
 * are raised in the copy. A copy that changed replaces the list in the request (the stack
 * location, which the drivers below share, and IoStatus); otherwise the request goes on as it
 * came. */
#include "scan.h"

/* One more descriptor's room per alternative list. */
#define HOTP_EXTRA_PER_LIST sizeof(IO_RESOURCE_DESCRIPTOR)
#define HOTP_IO_WINDOW_GRANULE 4096UL

/* Bytes of an alternative list holding Count descriptors. */
#define HOTP_RESOURCE_LIST_BYTES(Count) \
  (FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors) + (ULONGLONG)(Count) * sizeof(IO_RESOURCE_DESCRIPTOR))

/* Whether every alternative list lies inside ListSize bytes: the copy walks them by their
 * counts, and a list that claims more than it holds must not send it past the block. */
HOTP_PAGED static BOOLEAN HotpRequirementsListIsSound(PIO_RESOURCE_REQUIREMENTS_LIST List) {
  PAGED_CODE();
  ULONGLONG Offset = FIELD_OFFSET(IO_RESOURCE_REQUIREMENTS_LIST, List);
  ULONG Index;

  if (List->ListSize < Offset) {
    return FALSE;
  }
  for (Index = 0; Index < List->AlternativeLists; Index++) {
    PIO_RESOURCE_LIST Resource = (PIO_RESOURCE_LIST)((PUCHAR)List + Offset);
    if (Offset + FIELD_OFFSET(IO_RESOURCE_LIST, Descriptors) > List->ListSize) {
      return FALSE;
    }
    Offset += HOTP_RESOURCE_LIST_BYTES(Resource->Count);
    if (Offset > List->ListSize) {
      return FALSE;
    }
  }
  return TRUE;
}

/* The header, then each alternative list right after the one before. No descriptor is added:
 * the extra room stays, zeroed, at the end. */
HOTP_PAGED static void HotpCopyRequirements(PIO_RESOURCE_REQUIREMENTS_LIST Copy,
                                            PIO_RESOURCE_REQUIREMENTS_LIST List, ULONG CopySize) {
  PAGED_CODE();
  PIO_RESOURCE_LIST From = List->List;
  PIO_RESOURCE_LIST To = Copy->List;
  ULONG Index;

  RtlZeroMemory(Copy, CopySize);
  Copy->ListSize = CopySize;
  Copy->InterfaceType = List->InterfaceType;
  Copy->BusNumber = List->BusNumber;
  Copy->SlotNumber = List->SlotNumber;
  Copy->AlternativeLists = List->AlternativeLists;
  for (Index = 0; Index < List->AlternativeLists; Index++) {
    ULONG Bytes = (ULONG)HOTP_RESOURCE_LIST_BYTES(From->Count);
    RtlCopyMemory(To, From, Bytes);
    From = (PIO_RESOURCE_LIST)((PUCHAR)From + Bytes);
    To = (PIO_RESOURCE_LIST)((PUCHAR)To + Bytes);
  }
}

HOTP_PAGED NTSTATUS HotpFilterResourceRequirements(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                   PHOTP_BUS_EXTENSION BusExtension) {
  PAGED_CODE();
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
  PIO_RESOURCE_REQUIREMENTS_LIST List;
  PIO_RESOURCE_REQUIREMENTS_LIST Copy;
  ULONGLONG CopySize;

  UNREFERENCED_PARAMETER(DeviceObject);

  List = Stack->Parameters.FilterResourceRequirements.IoResourceRequirementList;
  if (List == NULL || List->InterfaceType != PCIBus) {
    return STATUS_SUCCESS;
  }
  if (HotpPciReadConfig == NULL || HotpPciWriteConfig == NULL) {
    if (!HotpFindPciConfigRoutines(BusExtension->BusPdo)) {
      return STATUS_SUCCESS;
    }
  }
  if (!HotpRequirementsListIsSound(List)) {
    return STATUS_SUCCESS;
  }

  CopySize = (ULONGLONG)List->ListSize + (ULONGLONG)HOTP_EXTRA_PER_LIST * List->AlternativeLists;
  if (CopySize > 0xFFFFFFFFULL) {
    return STATUS_SUCCESS;
  }
  Copy = (PIO_RESOURCE_REQUIREMENTS_LIST)ExAllocatePoolWithTag(PagedPool, (SIZE_T)CopySize,
                                                               HOTP_POOL_TAG);
  if (Copy == NULL) {
    return STATUS_SUCCESS;
  }
  HotpCopyRequirements(Copy, List, (ULONG)CopySize);

  if (HotpExpandBridgeRequirements(BusExtension, Copy)) {
    Stack->Parameters.FilterResourceRequirements.IoResourceRequirementList = Copy;
    Irp->IoStatus.Information = (ULONG_PTR)Copy;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    ExFreePool(List);
  } else {
    ExFreePoolWithTag(Copy, HOTP_POOL_TAG);
  }
  return STATUS_SUCCESS;
}

/* The I/O window: a page for each bridge on the busiest bus, the pages the I/O BARs need (none
 * while they fit in one page), and one page more. */
HOTP_PAGED static ULONG HotpIoWindowLength(PHOTP_SCAN_AREA Area) {
  PAGED_CODE();
  ULONGLONG Length;
  ULONG Pages = 0;

  if (Area->IoTotal > HOTP_IO_WINDOW_GRANULE) {
    Pages = Area->IoTotal / HOTP_IO_WINDOW_GRANULE +
            (Area->IoTotal % HOTP_IO_WINDOW_GRANULE != 0 ? 1 : 0);
  }
  Length = ((ULONGLONG)Area->MaxBridgesPerBus + Pages + 1) * HOTP_IO_WINDOW_GRANULE;
  /* Far beyond any I/O space; it only must not wrap to something small. */
  return Length > 0xFFFFF000ULL ? 0xFFFFF000UL : (ULONG)Length;
}

/* A memory window shorter than the total behind it gets the total, first raised to a multiple
 * of the largest BAR (stored back, so a later window of the same kind sees it). */
HOTP_PAGED static BOOLEAN HotpRaiseMemoryWindow(PIO_RESOURCE_DESCRIPTOR Descriptor, PULONG Total,
                                                ULONG Largest) {
  PAGED_CODE();

  if (Descriptor->u.Memory.Length >= *Total) {
    return FALSE;
  }
  if (Largest != 0 && *Total % Largest != 0) {
    ULONGLONG Rounded = ((ULONGLONG)*Total / Largest + 1) * Largest;
    *Total = Rounded > 0xFFFFFFFFULL ? 0xFFFFFFFFUL : (ULONG)Rounded;
  }
  Descriptor->u.Memory.Length = *Total;
  return TRUE;
}

HOTP_PAGED BOOLEAN HotpExpandBridgeRequirements(PHOTP_BUS_EXTENSION BusExtension,
                                                PIO_RESOURCE_REQUIREMENTS_LIST List) {
  PAGED_CODE();
  PHOTP_SCAN_AREA Area = NULL;
  PIO_RESOURCE_LIST Resource;
  BOOLEAN Changed = FALSE;
  ULONG Index;

  /* Lists with a choice of alternatives are not changed, and an empty one has nothing to
   * enlarge. */
  if (List->AlternativeLists != 1) {
    return FALSE;
  }

  /* BusNumber and SlotNumber name the bridge itself, on its primary bus. */
  HotpScanBridge(BusExtension, (UCHAR)List->BusNumber, List->SlotNumber, &Area);
  if (Area == NULL) {
    return FALSE;
  }

  Resource = List->List;
  for (Index = 0; Index < Resource->Count; Index++) {
    PIO_RESOURCE_DESCRIPTOR Descriptor = &Resource->Descriptors[Index];

    if (Descriptor->Option != 0) {
      continue; /* only the preferred descriptors */
    }
    if (Descriptor->Type == CmResourceTypePort) {
      ULONG Needed = HotpIoWindowLength(Area);
      if (Descriptor->u.Port.Length < Needed) {
        Descriptor->u.Port.Length = Needed;
        Changed = TRUE;
      }
    } else if (Descriptor->Type == CmResourceTypeMemory) {
      if (Descriptor->Flags == CM_RESOURCE_MEMORY_READ_WRITE) {
        Changed |= HotpRaiseMemoryWindow(Descriptor, &Area->MemoryTotal, Area->MemoryLargest);
      } else if (Descriptor->Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) {
        Changed |= HotpRaiseMemoryWindow(Descriptor, &Area->PrefetchTotal, Area->PrefetchLargest);
      }
    }
  }

  ExFreePoolWithTag(Area, HOTP_POOL_TAG);
  return Changed;
}
