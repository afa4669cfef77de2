// A machine whose adapter sits behind a chain of bridges: the first at 00:1e, each further one
// at device 0 of the bus before, bridge i forwarding buses i+1 to `depth`; the adapter at device
// 3 of the last bus. Shared by the configuration-read benchmark and its instruction count.
#pragma once

#include <cstdint>

#include "pcihw/machine.h"

namespace ferro::bench {

inline constexpr uint16_t kChainAdapterVendor = 0x10b7;
inline constexpr uint8_t kChainAdapterDevice = 3;

inline pcihw::DeviceSpec ChainDevice(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

// Returns the bus number the adapter answers to (0 with no bridge).
inline uint8_t BuildChain(pcihw::Machine& machine, int depth) {
  pcihw::FunctionSpec adapter;
  adapter.vendor_id = kChainAdapterVendor;
  adapter.device_id = 0x9050;
  adapter.class_code = 0x020000;
  adapter.bars = {{pcihw::BarKind::mem, 0x1000}, {pcihw::BarKind::io, 0x40}};
  pcihw::DeviceAt inner{kChainAdapterDevice, ChainDevice(adapter)};
  for (int level = depth; level >= 1; --level) {
    pcihw::FunctionSpec bridge;
    bridge.vendor_id = 0x8086;
    bridge.device_id = 0x244e;
    bridge.class_code = 0x060400;
    bridge.bridge = pcihw::BridgeSpec{};
    bridge.bridge->primary = static_cast<uint8_t>(level - 1);
    bridge.bridge->secondary = static_cast<uint8_t>(level);
    bridge.bridge->subordinate = static_cast<uint8_t>(depth);
    bridge.bridge->devices.push_back(std::move(inner));
    inner = pcihw::DeviceAt{static_cast<uint8_t>(level == 1 ? 0x1e : 0), ChainDevice(std::move(bridge))};
  }
  machine.add_device(machine.root_segment(), inner.device, inner.spec);
  return static_cast<uint8_t>(depth);
}

}  // namespace ferro::bench
