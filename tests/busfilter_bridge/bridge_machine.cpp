/*
 * Provides the simulated PCI machine for the bridge tests and records what happens while a
 * bridge's resource requirements are filtered. SetUp boots the kernel and registers the drivers; a
 * test then builds the hardware, calls PowerOn and inserts cards. A small probe driver in each
 * bridge's stack sees the filter request go down and come back, and reports both to the running
 * test. The second report stores a snapshot of the configuration registers and the writes made in
 * between. The lookup functions search those snapshots, and Before and After use them to find the
 * bridge's node and decode its requirement lists.
 */
#include "bridge_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/bugcheck.h"
#include "kernel/loader.h"
#include "kernel/pool.h"
#include "kernel/system.h"
#include "pciadapter/adapter.h"
#include "pcibus/busdriver.h"

namespace bridgetest {
namespace {

// Stored little-endian, the lowest byte 0x48 comes first, so the tag reads in order in memory.
// HotPoolBlocks counts by it.
constexpr uint32_t kHotTag = 0x20544F48;  // "HOT "

// ---- The probe: a filter below each bridge's function driver ---------------------------------
struct ProbeExtension {
  // What the attach call returned, and the target of every request the probe forwards. The PDO is
  // kept beside it because OnFilterDone identifies the bridge by its PDO.
  PDEVICE_OBJECT lower;
  PDEVICE_OBJECT pdo;
};

// The driver routines are plain functions with no link to the fixture, so they reach it through
// this pointer. It is null outside a test's SetUp and TearDown, which is why each use checks it.
BridgeTest* running_test = nullptr;
// Guards the list of moments, which the PnP thread fills while the test's own thread reads or
// clears it.
std::mutex moment_lock;

ProbeExtension* Probe(PDEVICE_OBJECT device) {
  return static_cast<ProbeExtension*>(device->DeviceExtension);
}

NTSTATUS NTAPI ProbeAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(ProbeExtension), nullptr,
                                   FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  Probe(device)->pdo = pdo;
  Probe(device)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  // A null result means the attachment failed. The device has to be deleted here, since nothing
  // else refers to it.
  if (Probe(device)->lower == nullptr) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The I/O manager clears this flag only for devices made in DriverEntry. While it is set, no
  // other device can attach on top, and the bridge's function driver has to.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ProbeFilterDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // ProbePnp returns whatever IofCallDriver returned, so a pending result from below must also be
  // marked in this driver's stack location.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (running_test != nullptr) running_test->OnFilterDone(static_cast<ProbeExtension*>(context)->pdo);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ProbePnp(PDEVICE_OBJECT device, PIRP irp) {
  ProbeExtension* probe = Probe(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_FILTER_RESOURCE_REQUIREMENTS) {
    if (running_test != nullptr) running_test->OnFilterDown();
    // Copied, not skipped: a completion routine is stored in the next stack location, and after a
    // skip it would overwrite the one belonging to the driver above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, ProbeFilterDone, probe, TRUE, TRUE, TRUE);
    return IofCallDriver(probe->lower, irp);
  }
  // Read out before IoDeleteDevice, because the extension that holds it goes away with the device
  // while the request still has to be forwarded.
  PDEVICE_OBJECT lower = probe->lower;
  if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    IoDetachDevice(lower);
    IoDeleteDevice(device);
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

NTSTATUS NTAPI ProbePower(PDEVICE_OBJECT device, PIRP irp) {
  // Must be called while the current stack location is still the probe's own, so it comes before
  // the skip. Power requests then go down through PoCallDriver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(Probe(device)->lower, irp);
}

NTSTATUS NTAPI ProbeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = ProbeAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = ProbePnp;
  driver->MajorFunction[IRP_MJ_POWER] = ProbePower;
  return STATUS_SUCCESS;
}

pcihw::BarSpec Bar(pcihw::BarKind kind, uint64_t size) { return pcihw::BarSpec{kind, size}; }

// Copies instead of casting, so the offset needs no alignment. The caller makes sure that four
// bytes are there.
uint32_t Little(const uint8_t* bytes) {
  uint32_t value = 0;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace

pcihw::BarSpec Io(uint64_t size) { return Bar(pcihw::BarKind::io, size); }
pcihw::BarSpec Io16(uint64_t size) { return Bar(pcihw::BarKind::io16, size); }
pcihw::BarSpec Mem(uint64_t size) { return Bar(pcihw::BarKind::mem, size); }
pcihw::BarSpec Mem64(uint64_t size) { return Bar(pcihw::BarKind::mem64, size); }
pcihw::BarSpec Prefetch(uint64_t size) { return Bar(pcihw::BarKind::prefetch, size); }

pcihw::FunctionSpec Function(uint16_t device_id, std::vector<pcihw::BarSpec> bars,
                             uint8_t number) {
  pcihw::FunctionSpec spec;
  spec.number = number;
  spec.vendor_id = kVendor;
  spec.device_id = device_id;
  spec.class_code = 0x020000;
  spec.bars = std::move(bars);
  return spec;
}

pcihw::FunctionSpec Bridge(uint16_t device_id, std::vector<pcihw::DeviceAt> behind,
                           uint16_t command, uint8_t number) {
  pcihw::FunctionSpec spec = Function(device_id, {}, number);
  spec.class_code = 0x060400;
  spec.command = command;
  // The optional must hold a value before its members are written. The bus numbers keep their
  // defaults unless NumberedBridge sets them.
  spec.bridge = pcihw::BridgeSpec{};
  spec.bridge->devices = std::move(behind);
  return spec;
}

pcihw::FunctionSpec NumberedBridge(uint16_t device_id, uint8_t primary, uint8_t secondary,
                                   uint8_t subordinate, uint16_t command,
                                   std::vector<pcihw::DeviceAt> behind) {
  pcihw::FunctionSpec spec = Bridge(device_id, std::move(behind), command);
  spec.bridge->primary = primary;
  spec.bridge->secondary = secondary;
  spec.bridge->subordinate = subordinate;
  return spec;
}

pcihw::DeviceSpec Single(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

pcihw::DeviceSpec Multi(std::vector<pcihw::FunctionSpec> functions) {
  pcihw::DeviceSpec device;
  device.functions = std::move(functions);
  // Enumeration looks beyond function 0 only if the header says the device has several functions.
  // The function numbers themselves come from each spec and aren't assigned here.
  for (auto& function : device.functions) function.multifunction = true;
  return device;
}

pcihw::DeviceAt At(uint8_t device, pcihw::DeviceSpec spec) {
  return pcihw::DeviceAt{device, std::move(spec)};
}

// Reads a requirements list from raw bytes: a 32-byte header, then for each alternative an 8-byte
// header and its 32-byte descriptors. One alternative with three descriptors takes 32 + 8 + 3 * 32
// = 136 bytes. Bytes that end too early give nullopt, while a count of zero gives a list without
// alternatives.
std::optional<Requirements> Decode(const std::vector<uint8_t>& bytes) {
  constexpr std::size_t kHeader = 32, kListHeader = 8, kDescriptor = 32;
  if (bytes.size() < kHeader) return std::nullopt;
  Requirements list;
  list.bytes = bytes;
  list.list_size = Little(&bytes[0]);
  list.interface_type = Little(&bytes[4]);
  list.bus_number = Little(&bytes[8]);
  list.slot_number = Little(&bytes[12]);
  uint32_t count = Little(&bytes[28]);
  std::size_t at = kHeader;
  for (uint32_t n = 0; n < count; ++n) {
    if (at + kListHeader > bytes.size()) return std::nullopt;
    uint32_t descriptors = Little(&bytes[at + 4]);
    at += kListHeader;
    std::vector<Descriptor> alternative;
    for (uint32_t i = 0; i < descriptors; ++i, at += kDescriptor) {
      if (at + kDescriptor > bytes.size()) return std::nullopt;
      Descriptor d;
      d.option = bytes[at];
      d.type = bytes[at + 1];
      d.flags = static_cast<uint16_t>(bytes[at + 4] | bytes[at + 5] << 8);
      d.length = Little(&bytes[at + 8]);
      d.alignment = Little(&bytes[at + 12]);
      alternative.push_back(d);
    }
    list.alternatives.push_back(std::move(alternative));
  }
  return list;
}

std::ostream& operator<<(std::ostream& out, const Windows& w) {
  return out << std::hex << "{io 0x" << w.io << ", memory 0x" << w.memory << ", prefetch 0x"
             << w.prefetch << "}" << std::dec;
}

// Looks only at the first alternative and at descriptors whose option is 0. If a kind occurs twice
// the later length wins, and a kind that is absent keeps its default.
Windows PreferredWindows(const Requirements& list) {
  Windows windows;
  if (list.alternatives.empty()) return windows;
  for (const Descriptor& d : list.alternatives[0]) {
    if (d.option != 0) continue;
    if (d.type == kPort) windows.io = d.length;
    if (d.type == kMemory && d.flags == 0) windows.memory = d.length;
    if (d.type == kMemory && (d.flags & kPrefetchable)) windows.prefetch = d.length;
  }
  return windows;
}

void BridgeTest::SetUp() {
  kernel::Boot(kernel::Settings{});
  pci_ = kernel::CreateBuiltinDriver("pci", pci::PciDriverEntry);
  adapter_ = kernel::CreateBuiltinDriver("adapter", pci::AdapterDriverEntry);
  probe_ = kernel::CreateBuiltinDriver("probe", ProbeEntry);
  filt_ = kernel::LoadDriver("ferrofilt", kernel::ModulePath("ferrofilt"));
  kernel::pnp::SetDescriber(
      [](PDEVICE_OBJECT pdo) { return pci::DescribePdo(pdo).value_or("other"); });
  // The root bus is recognised by having no parent node. The driver under test goes in the last
  // list, above pci, whereas the probe stands in the first list of the bridge entry, below it.
  kernel::pnp::AddInstallation({"root PCI bus",
                                [](const kernel::pnp::DeviceCandidate& c) { return c.parent == 0; },
                                {}, pci_, {filt_}});
  kernel::pnp::AddInstallation(
      {"PCI-to-PCI bridge",
       [](const kernel::pnp::DeviceCandidate& c) { return pci::IsBridgePdo(c.pdo); },
       {probe_}, pci_, {}});
  kernel::pnp::AddInstallation(
      {"adapter", [](const kernel::pnp::DeviceCandidate& c) { return pci::IsFunctionPdo(c.pdo); },
       {}, adapter_, {}});
  running_test = this;
}

void BridgeTest::TearDown() {
  // A test may have ended in a bugcheck, which WaitIdle can throw again. It is swallowed so that
  // the cleanup below still runs.
  try {
    kernel::pnp::WaitIdle();
  } catch (const kernel::BugCheckException&) {
  }
  running_test = nullptr;
  pci::DetachMachine();
  kernel::Shutdown();
}

void BridgeTest::BuildDesktop() {
  pcihw::FunctionSpec host = Function(0x7190);
  host.class_code = 0x060000;
  machine_.add_device(machine_.root_segment(), 0, Single(host));
  // Buses 1 to 8 belong to this bridge: primary 0, secondary 1, subordinate 8. Slot 3 lies on its
  // secondary segment, slot 5 directly on the root segment.
  pcihw::FunctionId hotplug_bus =
      machine_.add_device(machine_.root_segment(), 0x1e, Single(NumberedBridge(0xA000, 0, 1, 8, 7)));
  machine_.add_slot(3, *machine_.secondary_segment(hotplug_bus), 3);
  machine_.add_slot(5, machine_.root_segment(), 5);
}

void BridgeTest::PowerOn() {
  PDEVICE_OBJECT root_pdo = pci::CreateRootBusPdo(pci_, machine_);
  // On failure this leaves PowerOn only; the calling test carries on.
  ASSERT_NE(root_pdo, nullptr);
  root_ = kernel::pnp::AddRootDevice(root_pdo, "PCI root bus");
  kernel::pnp::WaitIdle();
}

pcihw::FunctionId BridgeTest::Insert(uint32_t slot, const pcihw::DeviceSpec& card) {
  // The write log and the moments start afresh, so everything found afterwards belongs to this
  // card. The lock is released before WaitIdle, because OnFilterDone takes the same lock on the
  // PnP thread and would otherwise block for good.
  machine_.clear_write_log();
  {
    std::lock_guard<std::mutex> hold(moment_lock);
    moments_.clear();
  }
  pcihw::FunctionId id = machine_.insert_card(slot, pcihw::Card{"card", card});
  kernel::pnp::WaitIdle();
  return id;
}

// The PnP thread sends one request at a time, and it is the thread that prints: the transcript
// can be read here.
void BridgeTest::OnFilterDown() {
  // Remembers how long the log is as the request starts down. OnFilterDone keeps what was added
  // since: with 12 writes now and 15 then, the last 3.
  writes_at_down_ = machine_.write_log().size();
  if (on_filter_down_) on_filter_down_();
}

void BridgeTest::OnFilterDone(PDEVICE_OBJECT pdo) {
  FilterMoment moment;
  moment.bridge = pci::DescribePdo(pdo).value_or("?");
  moment.pdo = pdo;
  moment.functions = machine_.functions();
  auto writes = machine_.write_log();
  moment.writes.assign(writes.begin() + static_cast<std::ptrdiff_t>(writes_at_down_), writes.end());
  std::lock_guard<std::mutex> hold(moment_lock);
  moments_.push_back(std::move(moment));
}

bool BridgeTest::HasMoment(const std::string& bridge) const {
  std::lock_guard<std::mutex> hold(moment_lock);
  for (const auto& moment : moments_)
    if (moment.bridge == bridge) return true;
  return false;
}

// Returns the first moment of that bridge. The reference outlives the lock but not the next
// Insert, which clears the list. If there is none, the failure is recorded and an empty moment
// lets the test go on.
const FilterMoment& BridgeTest::MomentOf(const std::string& bridge) const {
  std::lock_guard<std::mutex> hold(moment_lock);
  for (const auto& moment : moments_)
    if (moment.bridge == bridge) return moment;
  ADD_FAILURE() << "no filter request came back for " << bridge;
  static const FilterMoment none;
  return none;
}

// The result refers into the moment passed in, which must therefore outlive it. Now returns a copy
// for that reason, as its moment is a local.
const pcihw::FunctionInfo& BridgeTest::In(const FilterMoment& moment, uint16_t device_id,
                                          uint8_t function) {
  for (const auto& info : moment.functions) {
    if (Register(info, 0, 2) == kVendor && Register(info, 2, 2) == device_id &&
        info.function == function)
      return info;
  }
  ADD_FAILURE() << "no function " << std::hex << device_id << "." << int{function};
  static const pcihw::FunctionInfo none;
  return none;
}

pcihw::FunctionInfo BridgeTest::Now(uint16_t device_id, uint8_t function) const {
  FilterMoment now;
  now.functions = machine_.functions();
  return In(now, device_id, function);
}

// Puts the bytes together lowest first, for a width of up to 4: the bytes 90 71 give 0x7190.
uint32_t BridgeTest::Register(const pcihw::FunctionInfo& function, uint32_t offset,
                              uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{function.config[offset + i]} << (8 * i);
  return value;
}

std::array<uint8_t, 3> BridgeTest::BusNumbers(const pcihw::FunctionInfo& function) {
  return {function.config[0x18], function.config[0x19], function.config[0x1a]};
}

// Returns the bytes of each matching write in log order. The offset must be where the write began,
// so a wider write that starts lower and covers it isn't found, and unanswered writes are left
// out.
std::vector<std::vector<uint8_t>> BridgeTest::WritesTo(const FilterMoment& moment, uint8_t bus,
                                                       uint8_t device, uint8_t function,
                                                       uint32_t offset) {
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& write : moment.writes) {
    if (write.bus == bus && write.device == device && write.function == function &&
        write.offset == offset && write.answered)
      writes.emplace_back(write.written.begin(), write.written.end());
  }
  return writes;
}

// Compares 0x10 up to 0x28, the six base address registers of an ordinary function, with their
// power-on values. In a bridge header the same range also holds the bus numbers at 0x18.
bool BridgeTest::BarsUntouched(const pcihw::FunctionInfo& function) {
  return std::equal(function.config.begin() + 0x10, function.config.begin() + 0x28,
                    function.power_on.begin() + 0x10);
}

std::optional<kernel::pnp::NodeInfo> BridgeTest::NodeOf(const std::string& bridge) const {
  for (kernel::pnp::NodeId id : kernel::pnp::TreeOrder()) {
    auto node = kernel::pnp::Node(id);
    if (node && node->description == bridge) return node;
  }
  return std::nullopt;
}

namespace {

// The latest record wins if a node was filtered several times. The pointer refers into the
// caller's vector, so Before and After keep that vector in a local while they use it.
const kernel::pnp::RequirementsRecord* RecordFor(
    const std::vector<kernel::pnp::RequirementsRecord>& records, kernel::pnp::NodeId node) {
  const kernel::pnp::RequirementsRecord* last = nullptr;
  for (const auto& record : records)
    if (record.node == node) last = &record;
  return last;
}

}  // namespace

Requirements BridgeTest::Before(const std::string& bridge) const {
  kernel::pnp::NodeId node = kernel::pnp::FindNode(MomentOf(bridge).pdo);
  auto records = kernel::pnp::FilteredRequirements();
  const auto* record = RecordFor(records, node);
  if (record == nullptr) {
    ADD_FAILURE() << "no requirements of " << bridge;
    return {};
  }
  // Bytes that can't be decoded come back as an empty list without a recorded failure, unlike a
  // missing record.
  return Decode(record->before).value_or(Requirements{});
}

Requirements BridgeTest::After(const std::string& bridge) const {
  kernel::pnp::NodeId node = kernel::pnp::FindNode(MomentOf(bridge).pdo);
  auto records = kernel::pnp::FilteredRequirements();
  const auto* record = RecordFor(records, node);
  if (record == nullptr) {
    ADD_FAILURE() << "no requirements of " << bridge;
    return {};
  }
  return Decode(record->after).value_or(Requirements{});
}

std::optional<kernel::pnp::NodeInfo> BridgeTest::NodeOfFunction(uint16_t device_id) const {
  pcihw::FunctionInfo info = Now(device_id);
  // A function that no bus number reaches yet has no name to look up. Otherwise bus 1, device 3,
  // function 0 becomes "01:03.0", the form that NodeOf compares with the node descriptions.
  if (!info.bus) return std::nullopt;
  char name[16];
  std::snprintf(name, sizeof(name), "%02x:%02x.%x", *info.bus, info.device, info.function);
  return NodeOf(name);
}

// Adds up the blocks still allocated under the tag, over all usage entries that carry it.
std::size_t BridgeTest::HotPoolBlocks() {
  std::size_t count = 0;
  for (const auto& usage : kernel::OutstandingPool())
    if (usage.tag == kHotTag) count += usage.count;
  return count;
}

}  // namespace bridgetest
