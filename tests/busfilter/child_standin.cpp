/*
 * Answers for the devices beneath the filters: PCI functions with a configuration space in memory,
 * and the bus that lists them. A function registers its Dispatch for its PDO on construction; a
 * query for the bus interface then hands out callbacks that lead back to the same object through
 * Context, and reads and writes meet in Transfer, which applies the planned faults and logs the
 * access. AnswerAsBus registers the reply to bus relations queries. Both registrations keep plain
 * pointers, so the function and the answer must stay at their addresses for as long as requests
 * can arrive.
 */
#include "child_standin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "bus_standin.h"
#include "kernel/irql.h"

namespace hotp_test {
namespace {

const GUID kBusInterfaceStandard = KAPI_GUID_BUS_INTERFACE_STANDARD;
constexpr ULONG kRelationsTag = 0x6C527348;    // "HsRl"
constexpr ULONG kBusInformationTag = 0x49427348;  // "HsBI"
constexpr ULONG kCommand = 0x04;

// The status is stored before the completion, after which the IRP may already be freed; the return
// value therefore comes from the parameter.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// The initial values go straight into the space, without the command mask or the log. Subclass and
// base class end up at 0x0A and 0x0B, so a 16-bit read at 0x0A gives 0x0604 for a PCI-to-PCI
// bridge.
StandInFunction::StandInFunction(PDEVICE_OBJECT pdo, const FunctionConfig& config)
    : pdo_(pdo), command_mask_(config.command_mask) {
  Write16(0x00, config.vendor);
  Write16(0x02, config.device);
  Write16(0x04, config.command);
  Write16(0x06, config.status);
  config_[0x0A] = config.sub_class;
  config_[0x0B] = config.base_class;
  ui_number = config.slot;
  bus_number = config.bus_number;
  SetAnswer(pdo, [this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); });
}

uint16_t StandInFunction::Read16(ULONG offset) const {
  return static_cast<uint16_t>(config_[offset] | config_[offset + 1] << 8);
}

void StandInFunction::Write16(ULONG offset, uint16_t value) {
  config_[offset] = static_cast<uint8_t>(value);
  config_[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Transfers up to `length` bytes, fewer when a fault says so. The Command register keeps only
// the bits the function implements, the rest of the space is plain storage.
ULONG StandInFunction::Transfer(bool write, PVOID buffer, ULONG offset, ULONG length) {
  // The inner minimum keeps the subtraction from wrapping: offset 300 gives 0 bytes. Sixteen bytes
  // asked for at 250 are cut to 6.
  ULONG transferred = std::min<ULONG>(length, 256 - std::min<ULONG>(offset, 256));
  // A fault counts down on exact matches of direction and offset. With skip 1 and count 2, the
  // first access passes, the next two are cut and the fourth passes again. One still skipping does
  // not end the search, so a later fault for the same offset can strike the same access.
  for (AccessFault& fault : faults_) {
    if (fault.write != write || fault.offset != offset || fault.count == 0) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    --fault.count;
    transferred = std::min(transferred, fault.transferred);
    break;
  }
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (ULONG i = 0; i < transferred; ++i) {
    const ULONG at = offset + i;
    if (!write) {
      bytes[i] = config_[at];
    } else if (at == kCommand || at == kCommand + 1) {
      // The mask is taken byte by byte: with 0x03FF, writing 0xFF to offset 5 stores 0x03.
      const uint8_t mask = static_cast<uint8_t>(command_mask_ >> (8 * (at - kCommand)));
      config_[at] = bytes[i] & mask;
    } else {
      config_[at] = bytes[i];
    }
  }
  ConfigAccess access;
  access.write = write;
  access.offset = offset;
  access.length = length;
  access.transferred = transferred;
  access.irql = KeGetCurrentIrql();
  // A write logs the bytes offered even where a fault cut it short; a read logs just what was
  // delivered, because the rest of the buffer was not filled. Both stop at the four bytes value
  // can hold.
  std::memcpy(&access.value, bytes, std::min<ULONG>(write ? length : transferred, 4));
  accesses_.push_back(access);
  return transferred;
}

ULONG StandInFunction::GetData(PVOID context, ULONG space, PVOID buffer, ULONG offset,
                               ULONG length) {
  if (space != PCI_WHICHSPACE_CONFIG) return 0;
  return static_cast<StandInFunction*>(context)->Transfer(false, buffer, offset, length);
}

ULONG StandInFunction::SetData(PVOID context, ULONG space, PVOID buffer, ULONG offset,
                               ULONG length) {
  if (space != PCI_WHICHSPACE_CONFIG) return 0;
  return static_cast<StandInFunction*>(context)->Transfer(true, buffer, offset, length);
}

void StandInFunction::Reference(PVOID context) {
  ++static_cast<StandInFunction*>(context)->references_;
}

void StandInFunction::Dereference(PVOID context) {
  --static_cast<StandInFunction*>(context)->references_;
}

NTSTATUS StandInFunction::QueryInterface(PIRP irp) {
  const auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  NTSTATUS status = interface_status;
  if (query.InterfaceType == nullptr || !IsEqualGUID(query.InterfaceType, &kBusInterfaceStandard) ||
      query.Size != sizeof(BUS_INTERFACE_STANDARD) || query.Version != 1) {
    status = STATUS_NOT_SUPPORTED;
  }
  if (NT_SUCCESS(status)) {
    auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(query.Interface);
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = this;
    bus->InterfaceReference = Reference;
    bus->InterfaceDereference = Dereference;
    bus->TranslateBusAddress = nullptr;
    bus->GetDmaAdapter = nullptr;
    bus->SetBusData = SetData;
    bus->GetBusData = GetData;
    // The interface is handed out with one reference, which the requester gives back through
    // InterfaceDereference.
    Reference(this);
  } else if (status == STATUS_NOT_SUPPORTED) {
    status = irp->IoStatus.Status;  // not ours: as it came
  }
  if (!pend_interface) return Complete(irp, status);

  // Marking comes before the thread starts, because the IRP belongs to the thread from then on and
  // is not touched here again. The thread holds copies of the pointer and the status, and the
  // interface is already filled in.
  IoMarkIrpPending(irp);
  std::thread([irp, status] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Complete(irp, status);
  }).detach();
  return STATUS_PENDING;
}

NTSTATUS StandInFunction::Dispatch(PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MajorFunction == IRP_MJ_POWER) {
    PoStartNextPowerIrp(irp);
    if (!power_at_dispatch) return Complete(irp, power_status);
    // Stays raised until Complete has returned, so the completion routines above run at
    // DISPATCH_LEVEL.
    kernel::IrqlScope raised(DISPATCH_LEVEL);
    return Complete(irp, power_status);
  }
  if (location->MajorFunction != IRP_MJ_PNP) return Complete(irp, STATUS_SUCCESS);

  // A failure set for a minor wins over the handling below. A success status set there takes
  // effect just for minors the switch has no case for.
  const auto chosen = status_of_minor.find(location->MinorFunction);
  if (chosen != status_of_minor.end() && !NT_SUCCESS(chosen->second)) {
    return Complete(irp, chosen->second);
  }
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      return QueryInterface(irp);
    case IRP_MN_QUERY_CAPABILITIES:
      location->Parameters.DeviceCapabilities.Capabilities->UINumber = ui_number;
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PPNP_BUS_INFORMATION>(
          ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kBusInformationTag));
      if (info == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      std::memset(info, 0, sizeof *info);
      info->LegacyBusType = PCIBus;
      info->BusNumber = bus_number;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
      return Complete(irp, STATUS_SUCCESS);
    }
    default:
      return Complete(irp, chosen != status_of_minor.end() ? chosen->second : STATUS_SUCCESS);
  }
}

void AnswerAsBus(PDEVICE_OBJECT bus_pdo, StandInBusAnswer* answer) {
  SetAnswer(bus_pdo, [answer](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_POWER) {
      PoStartNextPowerIrp(irp);
      return Complete(irp, STATUS_SUCCESS);
    }
    if (location->MajorFunction != IRP_MJ_PNP) return Complete(irp, STATUS_SUCCESS);
    if (location->MinorFunction != IRP_MN_QUERY_DEVICE_RELATIONS) {
      return Complete(irp, STATUS_SUCCESS);
    }
    if (location->Parameters.QueryDeviceRelations.Type != BusRelations) {
      return Complete(irp, irp->IoStatus.Status);
    }
    if (!NT_SUCCESS(answer->relations_status)) return Complete(irp, answer->relations_status);
    if (answer->no_list) {
      irp->IoStatus.Information = 0;
      return Complete(irp, STATUS_SUCCESS);
    }
    const std::size_t count = answer->reported.size();
    // DEVICE_RELATIONS is declared with one object, so an empty list still gets room for one: 8
    // bytes on a 32-bit target, and 16 for three PDOs.
    const std::size_t bytes = offsetof(DEVICE_RELATIONS, Objects) +
                              std::max<std::size_t>(count, 1) * sizeof(PDEVICE_OBJECT);
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRelationsTag));
    relations->Count = static_cast<ULONG>(count);
    for (std::size_t i = 0; i < count; ++i) relations->Objects[i] = answer->reported[i];
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return Complete(irp, STATUS_SUCCESS);
  });
}

}  // namespace hotp_test
