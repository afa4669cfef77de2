// A hot-added bridge's resource requirements list on any bytes, as ferrofilt's bus filter gets it
// on a running machine: a filter below the bridge's function driver hands the input up as the
// list the bus driver answered with, so that ferrofilt's own check, copy and window enlargement
// (and the scan behind whatever bridge the list's bus and slot numbers name), then the PnP
// manager's assignment and the bridge's start, all work on it. Whatever the list says, nothing
// may stop the machine, break a rule the verifier watches or leave ferrofilt's pool behind.
//
// The input is the list itself. Its ListSize is kept where it fits the input, and made the
// input's length where it claims more: a list's block is at least as large as it says.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "booted_machine.h"
#include "kapi/kernel.h"
#include "pcihw/machine.h"

namespace {

constexpr uint32_t kListTag = 0x71527A46;  // "FzRq"
constexpr uint32_t kSlot = 5;              // device 5 on the root bus

// The list to hand up, and whether the next bridge's answer is to be replaced by it.
std::span<const uint8_t> input;
std::atomic<bool> armed{false};

PDEVICE_OBJECT& LowerOf(PDEVICE_OBJECT device) { return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension); }

NTSTATUS NTAPI ReplaceRequirements(PDEVICE_OBJECT, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (!NT_SUCCESS(irp->IoStatus.Status) || !armed.exchange(false)) return STATUS_SUCCESS;
  auto* list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, input.size(), kListTag));
  if (list == nullptr) return STATUS_SUCCESS;
  std::memcpy(list, input.data(), input.size());
  if (list->ListSize > input.size()) list->ListSize = static_cast<ULONG>(input.size());
  if (irp->IoStatus.Information != 0) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI BelowPnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_OBJECT lower = LowerOf(device);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_QUERY_RESOURCE_REQUIREMENTS) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ReplaceRequirements, nullptr, TRUE, TRUE, TRUE);
    return IofCallDriver(lower, irp);
  }
  if (minor == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

NTSTATUS NTAPI BelowPower(PDEVICE_OBJECT device, PIRP irp) {
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI BelowAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  const NTSTATUS status =
      IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  LowerOf(device) = IoAttachDeviceToDeviceStack(device, pdo);
  if (LowerOf(device) == nullptr) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI BelowEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = BelowAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = BelowPnp;
  driver->MajorFunction[IRP_MJ_POWER] = BelowPower;
  return STATUS_SUCCESS;
}

pcihw::FunctionSpec Function(uint16_t device_id, uint32_t class_code, std::vector<pcihw::BarSpec> bars = {}) {
  pcihw::FunctionSpec spec;
  spec.vendor_id = 0x8086;
  spec.device_id = device_id;
  spec.class_code = class_code;
  spec.bars = std::move(bars);
  return spec;
}

pcihw::FunctionSpec Bridge(uint16_t device_id, std::vector<pcihw::DeviceAt> behind) {
  pcihw::FunctionSpec spec = Function(device_id, 0x060400);
  spec.bridge = pcihw::BridgeSpec{};
  spec.bridge->devices = std::move(behind);
  return spec;
}

pcihw::DeviceSpec Single(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

// A desktop: a host bridge at 00.0, a bridge in service at 1e.0 with buses 1-8, and a slot at
// device 5 of the root bus.
void Build(pcihw::Machine& machine) {
  machine.add_device(machine.root_segment(), 0, Single(Function(0x7190, 0x060000)));
  pcihw::FunctionSpec boot_bridge = Bridge(0x244e, {});
  boot_bridge.command = 0x0007;
  boot_bridge.bridge->secondary = 1;
  boot_bridge.bridge->subordinate = 8;
  machine.add_device(machine.root_segment(), 0x1e, Single(boot_bridge));
  machine.add_slot(kSlot, machine.root_segment(), static_cast<uint8_t>(kSlot));
}

// The card: a bridge with an adapter and, behind a second bridge, a display controller.
pcihw::DeviceSpec Card() {
  using pcihw::BarKind;
  pcihw::FunctionSpec adapter = Function(0x100e, 0x020000, {{BarKind::mem, 0x20000}, {BarKind::io, 0x40}});
  pcihw::FunctionSpec display =
      Function(0x0110, 0x030000, {{BarKind::mem, 0x1000000}, {BarKind::prefetch, 0x8000000}});
  return Single(Bridge(0x2448, {{0, Single(adapter)}, {1, Single(Bridge(0x2449, {{0, Single(display)}}))}}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List)) return 0;
  input = std::span<const uint8_t>(data, size);

  pcihw::Machine hardware;
  Build(hardware);
  ferro::fuzz::BootedMachine machine(hardware, BelowEntry);
  armed = true;
  hardware.insert_card(kSlot, pcihw::Card{"card", Card()});
  machine.Settle();
  armed = false;
  machine.CheckScanPoolFreed();
  return 0;
}
