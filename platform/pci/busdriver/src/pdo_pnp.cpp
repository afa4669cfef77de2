// PnP requests to a function's PDO, and to the root bus's PDO.
#include "internal.h"

namespace pci {
namespace {

const GUID kBusTypePci = KAPI_GUID_BUS_TYPE_PCI;

// Fills in the caller's structure and returns a status without completing the request;
// DispatchPdoPnp does that. A UINumber of 0xFFFFFFFF means the function is in no slot, and then
// neither ejection nor removal is offered.
NTSTATUS QueryCapabilities(PciPdoExtension* pdo, PIO_STACK_LOCATION stack) {
  PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr) return STATUS_INVALID_PARAMETER;
  caps->DeviceD1 = FALSE;
  caps->DeviceD2 = FALSE;
  caps->LockSupported = FALSE;
  // A card in a hot-plug slot can be ejected: the slot's power is cut and the card released.
  caps->EjectSupported = pdo->UINumber != 0xFFFFFFFF;
  caps->Removable = pdo->UINumber != 0xFFFFFFFF;
  caps->DockDevice = FALSE;
  caps->UniqueID = FALSE;
  caps->SilentInstall = FALSE;
  caps->RawDeviceOK = FALSE;
  caps->SurpriseRemovalOK = FALSE;
  caps->WakeFromD0 = caps->WakeFromD1 = caps->WakeFromD2 = caps->WakeFromD3 = FALSE;
  // Device number in the high word, function number in the low word: device 3, function 1 gives
  // 0x00030001.
  caps->Address = (static_cast<ULONG>(pdo->Slot.u.bits.DeviceNumber) << 16) |
                  pdo->Slot.u.bits.FunctionNumber;
  caps->UINumber = pdo->UINumber;
  caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
  caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Each sleeping state, hibernation and shutdown map to D3, in line with D1 and D2 being reported
  // as unsupported above. No wake state is offered either.
  for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
    caps->DeviceState[s] = PowerDeviceD3;
  caps->SystemWake = PowerSystemUnspecified;
  caps->DeviceWake = PowerDeviceUnspecified;
  caps->D1Latency = caps->D2Latency = 0;
  caps->D3Latency = 0;
  return STATUS_SUCCESS;
}

NTSTATUS QueryBusInformation(PciPdoExtension* pdo, PIRP irp) {
  // The requester frees it.
  auto* info = static_cast<PPNP_BUS_INFORMATION>(
      ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kBusInformationTag));
  if (info == nullptr) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  info->BusTypeGuid = kBusTypePci;
  info->LegacyBusType = PCIBus;
  // The number is asked for on each query instead of being kept in the PDO.
  info->BusNumber = BusNumberOf(pdo);
  return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(info));
}

// Whether the PDO survives depends on Present, not on the hardware: a function already pulled
// keeps its PDO until an enumeration has noticed.
NTSTATUS Remove(PciPdoExtension* pdo, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (!pdo->Present) {
    // Reported missing before: this is the PDO's last request.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    // Comes after the completion because the request is still addressed to this device object. The
    // extension goes with the PDO, so pdo must not be touched afterwards.
    DeleteChildPdo(pdo);
    return STATUS_SUCCESS;
  }
  // Still reported by its bus: the PDO stays until an enumeration finds its function gone
  // (which may already have happened without an enumeration noticing yet).
  if (hw::IsPresent(pdo->Function)) DisableDecoding(pdo);
  // Set before the completion, since an eject request may follow as soon as this one is done and
  // is honoured only in the Removed state.
  pdo->State = PdoState::Removed;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

}  // namespace

// A PDO is the bottom of its stack, so each request is completed here and none is passed down.
// Those it does not handle keep the status they arrived with, which preserves what a driver above
// may have put there.
NTSTATUS DispatchPdoPnp(PciPdoExtension* pdo, PIRP irp) {
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = StartFunction(pdo, stack->Parameters.StartDevice.AllocatedResources);
      // A failed start leaves the state and the recorded power state as they were.
      if (NT_SUCCESS(status)) {
        pdo->State = PdoState::Started;
        pdo->DevicePowerState = PowerDeviceD0;
      }
      return CompleteWith(irp, status, 0);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
      // Needs no presence check of its own: DisableDecoding returns without writing when the
      // command register reads as all-ones.
      DisableDecoding(pdo);
      pdo->State = PdoState::Stopped;
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_SURPRISE_REMOVAL:
      if (hw::IsPresent(pdo->Function)) DisableDecoding(pdo);
      pdo->State = PdoState::SurpriseRemoved;
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_REMOVE_DEVICE:
      return Remove(pdo, irp);
    case IRP_MN_EJECT:
      // Only a removed device in a slot is ejected; the enumeration that follows finds it gone.
      if (pdo->State != PdoState::Removed || pdo->UINumber == 0xFFFFFFFF) return CompleteAsItCame(irp);
      // UINumber doubles as the slot number here. EjectSlot returns false when the slot has been
      // emptied in the meantime, and the request then fails with STATUS_NO_SUCH_DEVICE.
      return CompleteWith(irp, hw::EjectSlot(pdo->UINumber) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE,
                          0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
        return AnswerTargetRelation(pdo->Self, irp);
      return CompleteAsItCame(irp);
    case IRP_MN_QUERY_INTERFACE: {
      NTSTATUS status = QueryBusInterface(pdo, stack);
      // STATUS_NOT_SUPPORTED means the interface is not one of this driver's, so the request must
      // not be given a new status. Other failures are reported as they are.
      if (status == STATUS_NOT_SUPPORTED) return CompleteAsItCame(irp);
      return CompleteWith(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_CAPABILITIES:
      return CompleteWith(irp, QueryCapabilities(pdo, stack), irp->IoStatus.Information);
    case IRP_MN_QUERY_BUS_INFORMATION:
      return QueryBusInformation(pdo, irp);
    case IRP_MN_QUERY_RESOURCES: {
      // Starts as null so that Information is 0 unless QueryResources supplies a list. A list that
      // is returned passes to the requester, and the same holds for the requirements below.
      PCM_RESOURCE_LIST list = nullptr;
      NTSTATUS status = QueryResources(pdo, &list);
      return CompleteWith(irp, status, reinterpret_cast<ULONG_PTR>(list));
    }
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS: {
      PIO_RESOURCE_REQUIREMENTS_LIST list = nullptr;
      NTSTATUS status = QueryRequirements(pdo, &list);
      return CompleteWith(irp, status, reinterpret_cast<ULONG_PTR>(list));
    }
    default:
      return CompleteAsItCame(irp);
  }
}

// The root bus's PDO has no configuration space behind it, so starting and stopping only change
// the Started flag.
NTSTATUS DispatchRootPdoPnp(PciRootPdoExtension* root, PIRP irp) {
  PAGED_CODE();
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      root->Started = TRUE;
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
      // The root bus's PDO belongs to the machine, which deletes it at the end of the run.
      root->Started = FALSE;
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Only the PDO's own identity is answered here; the children of the root bus are reported by
      // its FDO in answer to BusRelations.
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
        return AnswerTargetRelation(root->Self, irp);
      return CompleteAsItCame(irp);
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps == nullptr) return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
      caps->DeviceD1 = caps->DeviceD2 = FALSE;
      caps->Removable = FALSE;
      // All-ones stands for an unknown address and for no slot number, as the root bus sits on no
      // PCI bus itself. Members not assigned here keep the values the requester put in them.
      caps->Address = 0xFFFFFFFF;
      caps->UINumber = 0xFFFFFFFF;
      caps->DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
        caps->DeviceState[s] = PowerDeviceD3;
      caps->SystemWake = PowerSystemUnspecified;
      caps->DeviceWake = PowerDeviceUnspecified;
      return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    }
    default:
      return CompleteAsItCame(irp);
  }
}

}  // namespace pci
