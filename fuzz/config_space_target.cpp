// Devices whose configuration registers come from the input, read-only ones included (identity,
// class, Header Type, the BARs' size masks, bridge registers, the capability pointer), on a
// booted machine: the PCI bus driver enumerates them and ferrofilt filters every function,
// programs the hot-added ones and scans behind a hot-added bridge. Whatever the hardware says,
// nothing may stop the machine, break a rule the verifier watches or leave the scan's pool behind.
//
// The input: one byte of options, then records of 129 bytes, one a function: where it goes
// (bits 0-2 its function number, bits 3-4 its place, bits 5-7 its device), the 64 bytes of its
// header at power-on, and the 64 bytes' writable bits. Places: 0 the root bus, 1 the bus behind
// the boot bridge (both present at power on), 2 the card (inserted after boot), 3 behind the
// card's first bridge function (or behind the first bridge on the root bus when the card has
// none): devices 0-3 there, devices 4-7 one level further, behind the first bridge of those. Options: bit 0 puts the card in the slot behind the boot bridge rather than the one on
// the root bus; bit 1 pulls it out again once it is running; bit 2 makes a card of one function
// answer on every function number. A short last record is padded with zeros; records past the
// twelfth are not read.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "booted_machine.h"
#include "pcihw/header_layout.h"
#include "pcihw/machine.h"

namespace {

constexpr size_t kHeaderBytes = 64;
constexpr size_t kRecordBytes = 1 + 2 * kHeaderBytes;
constexpr size_t kMostRecords = 12;
constexpr uint8_t kBootBridgeDevice = 0x1e;
constexpr uint32_t kRootSlot = 5, kBridgeSlot = 3;  // device 5 on bus 0, device 3 on bus 1

enum Place : uint8_t { kRoot = 0, kBehindBootBridge = 1, kCard = 2, kBehindCard = 3 };

struct Record {
  uint8_t place = kRoot;
  uint8_t device = 0;
  pcihw::FunctionSpec function;
};

pcihw::FunctionSpec RawFunction(uint8_t number, const uint8_t* header, const uint8_t* writable) {
  pcihw::FunctionSpec spec;
  spec.number = number;
  spec.raw = pcihw::RawSpace{};
  pcihw::RawSpace& raw = *spec.raw;
  std::copy_n(header, kHeaderBytes, raw.bytes.begin());
  std::copy_n(writable, kHeaderBytes, raw.writable.begin());
  std::fill(raw.writable.begin() + kHeaderBytes, raw.writable.end(), uint8_t{0xFF});
  // The error bits of Status (and of a bridge's Secondary Status) clear as on any device.
  const auto error_bits = [&raw](uint32_t offset) {
    raw.write_one_to_clear[offset] = pcihw::reg::kStatusErrorBits & 0xFF;
    raw.write_one_to_clear[offset + 1] = pcihw::reg::kStatusErrorBits >> 8;
  };
  error_bits(pcihw::reg::kStatus);
  if (pcihw::header_type_of(spec) == pcihw::reg::kHeaderBridge) error_bits(pcihw::reg::kSecondaryStatus);
  return spec;
}

std::vector<Record> Decode(const uint8_t* data, size_t size) {
  std::vector<Record> records;
  for (size_t at = 0; at < size && records.size() < kMostRecords; at += kRecordBytes) {
    std::array<uint8_t, kRecordBytes> bytes{};
    std::copy_n(data + at, std::min(kRecordBytes, size - at), bytes.begin());
    Record record;
    record.place = (bytes[0] >> 3) & 3;
    record.device = bytes[0] >> 5;
    record.function = RawFunction(bytes[0] & 7, &bytes[1], &bytes[1 + kHeaderBytes]);
    records.push_back(std::move(record));
  }
  return records;
}

// Records that share a place and a device make one device; a repeated function number is
// dropped, and a device without function 0 has its first function renumbered 0.
std::vector<std::pair<uint8_t, pcihw::DeviceSpec>> Devices(const std::vector<Record>& records,
                                                           uint8_t place, uint8_t first_device) {
  std::map<uint8_t, pcihw::DeviceSpec> devices;
  for (const Record& record : records) {
    if (record.place != place) continue;
    const uint8_t device = place == kCard ? 0 : static_cast<uint8_t>(first_device + record.device);
    auto& functions = devices[device].functions;
    bool taken = false;
    for (const auto& function : functions) taken = taken || function.number == record.function.number;
    if (!taken) functions.push_back(record.function);
  }
  std::vector<std::pair<uint8_t, pcihw::DeviceSpec>> result;
  for (auto& [device, spec] : devices) {
    bool has_function0 = false;
    for (const auto& function : spec.functions) has_function0 = has_function0 || function.number == 0;
    if (!has_function0) spec.functions.front().number = 0;
    result.emplace_back(device, std::move(spec));
  }
  return result;
}

// The first function of these devices that is a bridge, to hang the devices of place 3 on.
pcihw::FunctionSpec* FirstBridge(std::vector<std::pair<uint8_t, pcihw::DeviceSpec>>& devices) {
  for (auto& [device, spec] : devices) {
    for (auto& function : spec.functions) {
      if (pcihw::is_bridge_header(function)) return &function;
    }
  }
  return nullptr;
}

pcihw::FunctionSpec TypedFunction(uint16_t device_id, uint32_t class_code) {
  pcihw::FunctionSpec spec;
  spec.vendor_id = 0x8086;
  spec.device_id = device_id;
  spec.class_code = class_code;
  return spec;
}

pcihw::DeviceSpec Single(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

void HangBehind(pcihw::FunctionSpec& bridge, std::vector<std::pair<uint8_t, pcihw::DeviceSpec>> devices) {
  bridge.bridge = pcihw::BridgeSpec{};
  for (auto& [device, spec] : devices) bridge.bridge->devices.push_back({device, std::move(spec)});
}

// The devices of place 3 in two levels: devices 0-3 behind the card's bridge, devices 4-7 (as
// 0-3) behind the first bridge among those.
std::vector<std::pair<uint8_t, pcihw::DeviceSpec>> BehindCard(const std::vector<Record>& records) {
  std::vector<std::pair<uint8_t, pcihw::DeviceSpec>> first, second;
  for (auto& [device, spec] : Devices(records, kBehindCard, 0)) {
    if (device < 4) {
      first.emplace_back(device, std::move(spec));
    } else {
      second.emplace_back(static_cast<uint8_t>(device - 4), std::move(spec));
    }
  }
  if (pcihw::FunctionSpec* bridge = FirstBridge(first)) HangBehind(*bridge, std::move(second));
  return first;
}

// The card, with what sits behind its first bridge; none when the input gives it no function.
std::optional<pcihw::DeviceSpec> Card(const std::vector<Record>& records, bool* took_behind) {
  auto card = Devices(records, kCard, 0);
  *took_behind = false;
  if (card.empty()) return std::nullopt;
  if (pcihw::FunctionSpec* bridge = FirstBridge(card)) {
    HangBehind(*bridge, BehindCard(records));
    *took_behind = true;
  }
  return std::move(card.front().second);
}

// A desktop: a host bridge at 00.0 and, at 1e.0, a bridge in service with buses 1-8; the
// input's devices from device 8 up on both buses, and a slot on each.
void Build(pcihw::Machine& machine, const std::vector<Record>& records, bool card_took_behind) {
  auto root = Devices(records, kRoot, 8);
  if (!card_took_behind) {
    if (pcihw::FunctionSpec* bridge = FirstBridge(root)) HangBehind(*bridge, BehindCard(records));
  }
  machine.add_device(machine.root_segment(), 0, Single(TypedFunction(0x7190, 0x060000)));
  pcihw::FunctionSpec boot_bridge = TypedFunction(0x244e, 0x060400);
  boot_bridge.command = 0x0007;
  boot_bridge.bridge = pcihw::BridgeSpec{};
  boot_bridge.bridge->secondary = 1;
  boot_bridge.bridge->subordinate = 8;
  const pcihw::FunctionId bridge = machine.add_device(machine.root_segment(), kBootBridgeDevice, Single(boot_bridge));
  const pcihw::SegmentId bus1 = *machine.secondary_segment(bridge);
  for (auto& [device, spec] : root) machine.add_device(machine.root_segment(), device, spec);
  for (auto& [device, spec] : Devices(records, kBehindBootBridge, 8)) machine.add_device(bus1, device, spec);
  machine.add_slot(kRootSlot, machine.root_segment(), static_cast<uint8_t>(kRootSlot));
  machine.add_slot(kBridgeSlot, bus1, static_cast<uint8_t>(kBridgeSlot));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  const std::vector<Record> records = Decode(data + 1, size - 1);
  bool card_took_behind = false;
  std::optional<pcihw::DeviceSpec> card = Card(records, &card_took_behind);
  if (card && options & 4) card->answers_on_every_function = card->functions.size() == 1;

  pcihw::Machine hardware;
  Build(hardware, records, card_took_behind);
  ferro::fuzz::BootedMachine machine(hardware);
  if (card) {
    const uint32_t slot = options & 1 ? kBridgeSlot : kRootSlot;
    hardware.insert_card(slot, pcihw::Card{"card", *card});
    machine.Settle();
    if (options & 2) {
      hardware.remove_card(slot);
      machine.Settle();
    }
  }
  machine.CheckScanPoolFreed();
  return 0;
}
