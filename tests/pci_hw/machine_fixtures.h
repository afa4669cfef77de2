// Small machines for the hardware-model tests.
#pragma once

#include <cstdint>
#include <vector>

#include "pcihw/machine.h"

namespace pcihw::test {

// Class 0x020000 is an Ethernet controller. Tests tell adapters apart by device ID; the vendor
// stays 0x10b7, and fields not set here keep the defaults of FunctionSpec.
inline FunctionSpec adapter(uint16_t device_id, std::vector<BarSpec> bars = {}) {
  FunctionSpec spec;
  spec.vendor_id = 0x10b7;
  spec.device_id = device_id;
  spec.class_code = 0x020000;
  spec.bars = std::move(bars);
  return spec;
}

// Class 0x060400 is a PCI-to-PCI bridge. Passing 0 for both bus numbers leaves it unconfigured, so
// devices behind it can't be reached.
inline FunctionSpec bridge(uint8_t secondary, uint8_t subordinate, std::vector<DeviceAt> behind = {}) {
  FunctionSpec spec;
  spec.vendor_id = 0x8086;
  spec.device_id = 0x244e;
  spec.class_code = 0x060400;
  spec.bridge = BridgeSpec{};
  spec.bridge->secondary = secondary;
  spec.bridge->subordinate = subordinate;
  spec.bridge->devices = std::move(behind);
  return spec;
}

inline DeviceSpec single(FunctionSpec function) {
  DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

inline DeviceAt at(uint8_t device, FunctionSpec function) { return DeviceAt{device, single(std::move(function))}; }

// Reads 0xFFFF when no function answers, which makes it a presence probe.
inline uint16_t vendor(Machine& machine, uint8_t bus, uint8_t device, uint8_t function = 0) {
  return static_cast<uint16_t>(machine.read_register(bus, device, function, reg::kVendorId, 2));
}

}  // namespace pcihw::test
