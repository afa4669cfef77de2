/*
 * Drives three small kernel drivers from plain TestDevice descriptions, so that a test sets flags
 * on a description and later reads back what reached the device. PDOs are created on a bus's
 * BusRelations query and point to their description; function and filter devices attached above
 * them reach it through the PDO or not at all. PnP and power IRPs enter at the top of a stack and
 * are passed down until the PDO completes them, unless a function driver refuses or defers one on
 * the way. CreateDrivers has to run before a PDO can be made, and the records outlive a test until
 * ResetRecords clears them.
 */
#include "test_drivers.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "kernel/loader.h"

namespace pnptest {
namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"

// One layout serves PDOs, FDOs and filters alike, which is what lets a driver read the extension
// of a PDO it did not create. For function and filter devices the device field stays null.
struct Extension {
  bool is_pdo = false;
  TestDevice* device = nullptr;       // the device a PDO stands for, or the bus an FDO runs
  PDEVICE_OBJECT lower = nullptr;     // FDOs and filters
  PDEVICE_OBJECT pdo = nullptr;
};

Extension* Ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

Drivers drivers;
FilterRecord filter_record;
std::mutex held_mutex;
std::deque<PIRP> held;
std::vector<PowerSeen> power_order;

// Returns the status passed in rather than reading it back, because the IRP may no longer exist
// once it is completed.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Skipping hands the same stack location to the lower driver and sets no completion routine, so
// the caller must not touch the IRP afterwards.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

PDEVICE_OBJECT MakePdo(TestDevice* device) {
  PDEVICE_OBJECT pdo = nullptr;
  IoCreateDevice(drivers.bus, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
  *Ext(pdo) = Extension{true, device, nullptr, pdo};
  // Cleared only after the extension is filled. A device created outside DriverEntry has to clear
  // this flag itself, or nothing can attach to it.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  device->pdo = pdo;
  return pdo;
}

PIO_RESOURCE_REQUIREMENTS_LIST RequirementsOf(const TestDevice& d) {
  // Counted from the offsets of the trailing arrays, so the single elements they are declared with
  // are not added on top of the needs. The same size goes into ListSize, which the filter uses to
  // copy the whole list.
  const std::size_t size = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) +
                           offsetof(IO_RESOURCE_LIST, Descriptors) + d.needs.size() * sizeof(IO_RESOURCE_DESCRIPTOR);
  auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, size, kTag));
  std::memset(list, 0, size);
  list->ListSize = static_cast<ULONG>(size);
  list->InterfaceType = PCIBus;
  list->AlternativeLists = 1;
  list->List[0].Version = list->List[0].Revision = 1;
  list->List[0].Count = static_cast<ULONG>(d.needs.size());
  std::memcpy(list->List[0].Descriptors, d.needs.data(), d.needs.size() * sizeof(IO_RESOURCE_DESCRIPTOR));
  return list;
}

NTSTATUS PdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  TestDevice* d = Ext(device)->device;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      if (d->fail_requirements) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      // No needs means no list: the IRP is completed below with the status it arrived with.
      if (d->needs.empty()) break;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(RequirementsOf(*d));
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_RESOURCES: {
      if (d->boot.empty()) break;
      const std::size_t size = sizeof(CM_RESOURCE_LIST) + d->boot.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
      auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, kTag));
      std::memset(list, 0, size);
      list->Count = 1;
      list->List[0].PartialResourceList.Count = static_cast<ULONG>(d->boot.size());
      std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, d->boot.data(),
                  d->boot.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_START_DEVICE: {
      if (d->fail_start) return Complete(irp, STATUS_DEVICE_NOT_READY);
      // Emptied first, so that a restart without resources does not show those of the previous
      // start. A failed start leaves both this list and the count as they were.
      d->started_with.clear();
      if (const PCM_RESOURCE_LIST list = location->Parameters.StartDevice.AllocatedResources) {
        const auto& partial = list->List[0].PartialResourceList;
        d->started_with.assign(partial.PartialDescriptors, partial.PartialDescriptors + partial.Count);
      }
      ++d->starts;
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
      // A PDO survives its removal while the bus still reports the child: with present true only
      // the IRP is completed, and with present false the object goes too.
      Complete(irp, STATUS_SUCCESS);
      if (!d->present) IoDeleteDevice(device);
      return STATUS_SUCCESS;
    default:
      break;
  }
  // Requests not handled here keep their status, so a result set higher up, such as the bus FDO's
  // relations or the filter's new list, survives the PDO. It is read before completion, after
  // which the IRP may be gone.
  const NTSTATUS status = irp->IoStatus.Status;  // as it came
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BusFdoPnp(PDEVICE_OBJECT device, PIRP irp) {
  Extension* e = Ext(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
      location->Parameters.QueryDeviceRelations.Type == BusRelations) {
    e->device->enumerated_on = std::this_thread::get_id();
    std::vector<PDEVICE_OBJECT> present;
    for (TestDevice* child : e->device->children) {
      if (!child->present) continue;
      // A child keeps the PDO from its first enumeration, since a new object on each query would
      // look like a different device.
      present.push_back(child->pdo ? child->pdo : MakePdo(child));
    }
    const std::size_t size = sizeof(DEVICE_RELATIONS) + present.size() * sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kTag));
    relations->Count = static_cast<ULONG>(present.size());
    for (std::size_t i = 0; i < present.size(); ++i) {
      // The receiver of BusRelations releases one reference per object, so each PDO gets one here
      // on every query.
      ObReferenceObject(present[i]);
      relations->Objects[i] = present[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(e->lower, irp);
  }
  if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // Saved first because the extension goes away with the device object.
    PDEVICE_OBJECT lower = e->lower;
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return PassDown(lower, irp);
  }
  return PassDown(e->lower, irp);
}

NTSTATUS BusPnp(PDEVICE_OBJECT device, PIRP irp) {
  return Ext(device)->is_pdo ? PdoPnp(device, irp) : BusFdoPnp(device, irp);
}

NTSTATUS PdoPower(PDEVICE_OBJECT device, PIRP irp) {
  TestDevice* d = Ext(device)->device;
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  // Recorded before any hold or refusal, so refused and held requests appear too. The state is a
  // union, so reading SystemState also yields the device state: a request for D3 is recorded as
  // PowerDeviceD3.
  power_order.push_back({d->name, location->MinorFunction, location->Parameters.Power.Type,
                         static_cast<ULONG>(location->Parameters.Power.State.SystemState)});
  if (d->hold_device_power && location->Parameters.Power.Type == DevicePowerState) {
    // Marked pending before it is queued, since another thread may complete it through FinishHeld
    // as soon as it is in the queue. PoStartNextPowerIrp is left to FinishHeld, which keeps the
    // stack's next device request waiting.
    IoMarkIrpPending(irp);
    std::lock_guard lock(held_mutex);
    held.push_back(irp);
    return STATUS_PENDING;
  }
  PoStartNextPowerIrp(irp);
  // Only a query for a sleep state is refused. A set-power, or a query for PowerSystemWorking,
  // still succeeds.
  if (d->refuse_sleep && location->MinorFunction == IRP_MN_QUERY_POWER &&
      location->Parameters.Power.Type == SystemPowerState &&
      location->Parameters.Power.State.SystemState != PowerSystemWorking) {
    return Complete(irp, STATUS_DEVICE_BUSY);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS BusPower(PDEVICE_OBJECT device, PIRP irp) {
  if (Ext(device)->is_pdo) return PdoPower(device, irp);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS AttachNew(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, TestDevice* device) {
  PDEVICE_OBJECT fdo = nullptr;
  const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  *Ext(fdo) = Extension{false, device, lower, pdo};
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// Relies on the PDO being one of this driver's own, root or child bus, whose description the new
// FDO takes over to enumerate its children.
NTSTATUS BusAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  return AttachNew(driver, pdo, Ext(pdo)->device);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = BusAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
  driver->MajorFunction[IRP_MJ_POWER] = BusPower;
  return STATUS_SUCCESS;
}

// ---- The function driver: passes PnP down, refuses queries when told, owns power policy ----
NTSTATUS FunctionPnp(PDEVICE_OBJECT device, PIRP irp) {
  Extension* e = Ext(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  TestDevice* d = Ext(e->pdo)->device;
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // Completed here, so the refused query never reaches the PDO.
      if (d->refuse_query_remove) return Complete(irp, STATUS_DEVICE_BUSY);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      if (d->refuse_query_stop) return Complete(irp, STATUS_DEVICE_BUSY);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      PDEVICE_OBJECT lower = e->lower;
      IoDetachDevice(lower);
      IoDeleteDevice(device);
      return PassDown(lower, irp);
    }
    default:
      break;
  }
  return PassDown(e->lower, irp);
}

// Resumes the system IRP that FunctionPower left pending. Its current stack location is still the
// function driver's, which is how the FDO is found without a separate context.
void DevicePowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  auto* system_irp = static_cast<PIRP>(context);
  PDEVICE_OBJECT fdo = IoGetCurrentIrpStackLocation(system_irp)->DeviceObject;
  PoStartNextPowerIrp(system_irp);
  IoSkipCurrentIrpStackLocation(system_irp);
  PoCallDriver(Ext(fdo)->lower, system_irp);
}

// A system set-power waits while a device request goes through the same stack:
// PowerSystemSleeping3 asks for D3, PowerSystemWorking for D0. That device request comes back into
// this routine, fails the system-type test and goes straight down, so the PDO sees the device
// set-power before the system one.
NTSTATUS FunctionPower(PDEVICE_OBJECT device, PIRP irp) {
  Extension* e = Ext(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_SET_POWER && location->Parameters.Power.Type == SystemPowerState) {
    POWER_STATE wanted;
    wanted.DeviceState = location->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0
                                                                                          : PowerDeviceD3;
    IoMarkIrpPending(irp);
    PoRequestPowerIrp(e->pdo, IRP_MN_SET_POWER, wanted, DevicePowerDone, irp, nullptr);
    return STATUS_PENDING;
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(e->lower, irp);
}

NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  return AttachNew(driver, pdo, nullptr);
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = FunctionAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
  return STATUS_SUCCESS;
}

// ---- The filter: doubles the first requirement's length in a replacement list ----
NTSTATUS FilterPnp(PDEVICE_OBJECT device, PIRP irp) {
  Extension* e = Ext(device);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (location->MinorFunction == IRP_MN_FILTER_RESOURCE_REQUIREMENTS) {
    auto* old = location->Parameters.FilterResourceRequirements.IoResourceRequirementList;
    if (old != nullptr) {
      auto* copy = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, old->ListSize, kTag));
      std::memcpy(copy, old, old->ListSize);
      // A need of 0x10 ports becomes 0x20 with its alignment unchanged. The list must hold at
      // least one descriptor.
      copy->List[0].Descriptors[0].u.Generic.Length *= 2;
      ExFreePool(old);
      // The freed address is kept only as a value to compare, not to be read through.
      filter_record.freed.push_back(old);
      filter_record.installed.push_back(copy);
      location->Parameters.FilterResourceRequirements.IoResourceRequirementList = copy;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
      irp->IoStatus.Status = STATUS_SUCCESS;
    }
  }
  if (location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    PDEVICE_OBJECT lower = e->lower;
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return PassDown(lower, irp);
  }
  return PassDown(e->lower, irp);
}

NTSTATUS FilterPower(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Shares the function driver's AddDevice, which needs nothing but the driver object to attach to
  // the right stack.
  driver->DriverExtension->AddDevice = FunctionAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = FilterPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FilterPower;
  return STATUS_SUCCESS;
}

}  // namespace

Drivers CreateDrivers() {
  drivers.bus = kernel::CreateBuiltinDriver("tbus", BusEntry);
  drivers.function = kernel::CreateBuiltinDriver("tfunc", FunctionEntry);
  drivers.filter = kernel::CreateBuiltinDriver("tfilt", FilterEntry);
  return drivers;
}

PDEVICE_OBJECT CreateRootPdo(TestDevice* root) { return MakePdo(root); }

FilterRecord& Filtered() { return filter_record; }

std::size_t HeldPowerRequests() {
  std::lock_guard lock(held_mutex);
  return held.size();
}

// Does nothing when no request is held. The lock is released before PoStartNextPowerIrp, because
// that call may send the next request into PdoPower, which takes the same mutex.
void FinishHeld() {
  PIRP irp = nullptr;
  {
    std::lock_guard lock(held_mutex);
    if (held.empty()) return;
    irp = held.front();
    held.pop_front();
  }
  PoStartNextPowerIrp(irp);
  Complete(irp, STATUS_SUCCESS);
}

std::vector<PowerSeen>& PowerOrder() { return power_order; }

// The zeroed minimum leaves the range at 0 to 0xFFFF, so a need of 0x10 aligned to 0x10 can sit at
// any multiple of 0x10 where it fits.
IO_RESOURCE_DESCRIPTOR PortNeed(ULONG length, ULONG alignment) {
  IO_RESOURCE_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.Type = CmResourceTypePort;
  d.Flags = CM_RESOURCE_PORT_IO;
  d.u.Port.Length = length;
  d.u.Port.Alignment = alignment;
  d.u.Port.MaximumAddress.QuadPart = 0xFFFF;
  return d;
}

// Builds on the port form because length and alignment occupy the same places in both union
// members; type, flags and the upper limit, now 4 GB less one, are replaced.
IO_RESOURCE_DESCRIPTOR MemoryNeed(ULONG length, ULONG alignment, USHORT flags) {
  IO_RESOURCE_DESCRIPTOR d = PortNeed(length, alignment);
  d.Type = CmResourceTypeMemory;
  d.Flags = flags;
  d.u.Memory.MaximumAddress.QuadPart = 0xFFFFFFFF;
  return d;
}

TestDevice* DeviceOf(PDEVICE_OBJECT pdo) { return Ext(pdo)->device; }

void ResetRecords() {
  filter_record = {};
  power_order.clear();
  std::lock_guard lock(held_mutex);
  held.clear();
}

}  // namespace pnptest
