// Configuration cycles through the PCI hardware model: the bus driver's every register access
// ends here, routed by the bridges' bus numbers down to the function that answers. Each read is
// measured for a function on the root bus and for one behind two nested bridges, to show what
// the routing adds.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

#include "pcihw/machine.h"

namespace {

using namespace pcihw;

constexpr uint16_t kAdapterVendor = 0x10b7;
constexpr uint8_t kAdapterDevice = 3;

FunctionSpec Adapter() {
  FunctionSpec spec;
  spec.vendor_id = kAdapterVendor;
  spec.device_id = 0x9050;
  spec.class_code = 0x020000;
  spec.bars = {{BarKind::mem, 0x1000}, {BarKind::io, 0x40}};
  return spec;
}

FunctionSpec Bridge(uint8_t primary, uint8_t secondary, uint8_t subordinate, DeviceAt behind) {
  FunctionSpec spec;
  spec.vendor_id = 0x8086;
  spec.device_id = 0x244e;
  spec.class_code = 0x060400;
  spec.bridge = BridgeSpec{};
  spec.bridge->primary = primary;
  spec.bridge->secondary = secondary;
  spec.bridge->subordinate = subordinate;
  spec.bridge->devices.push_back(std::move(behind));
  return spec;
}

DeviceSpec Single(FunctionSpec function) {
  DeviceSpec device;
  device.functions.push_back(std::move(function));
  return device;
}

// The same adapter at device 3 of bus 0 (no bridge), or of bus 2 behind bridge 00:1e (buses 1-2)
// and bridge 01:00 (bus 2) below it. Returns the bus number it answers to.
uint8_t BuildMachine(Machine& machine, int64_t bridges) {
  if (bridges == 0) {
    machine.add_device(machine.root_segment(), kAdapterDevice, Single(Adapter()));
    return 0;
  }
  const FunctionSpec inner = Bridge(1, 2, 2, DeviceAt{kAdapterDevice, Single(Adapter())});
  machine.add_device(machine.root_segment(), 0x1e, Single(Bridge(0, 1, 2, DeviceAt{0, Single(inner)})));
  return 2;
}

// Reads `bytes` from offset 0 of the adapter each iteration.
template <std::size_t bytes>
void ReadAdapter(benchmark::State& state) {
  Machine machine;
  const uint8_t bus = BuildMachine(machine, state.range(0));
  std::array<uint8_t, bytes> buffer{};
  for (auto _ : state) {
    const AccessResult result = machine.read(bus, kAdapterDevice, 0, 0, buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(result);
  }
  const uint16_t vendor = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
  if (vendor != kAdapterVendor) {
    state.SkipWithError("the cycle did not reach the adapter");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_ConfigRead4(benchmark::State& state) { ReadAdapter<4>(state); }
void BM_ConfigReadHeader64(benchmark::State& state) { ReadAdapter<64>(state); }

BENCHMARK(BM_ConfigRead4)->ArgName("bridges")->Arg(2)->Arg(0);
BENCHMARK(BM_ConfigReadHeader64)->ArgName("bridges")->Arg(2)->Arg(0);

}  // namespace
