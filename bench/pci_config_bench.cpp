// Configuration cycles through the PCI hardware model. The bus driver's every register access of
// a function it knows ends in `pci::hw::ReadFunction`, which reaches the function at the bus
// number it answers to now; a cycle by bus number (`Machine::read`) is routed by the bridges'
// bus numbers down to the function that answers. Each is measured for an adapter on the root bus
// and behind 2, 16 and 64 nested bridges: routes are remembered, so depth should cost nothing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

#include "config_chain.h"
#include "hw_link.h"
#include "pcihw/machine.h"

namespace {

using namespace pcihw;
using ferro::bench::BuildChain;
using ferro::bench::kChainAdapterDevice;
using ferro::bench::kChainAdapterVendor;

template <std::size_t bytes>
bool ReachedAdapter(benchmark::State& state, const std::array<uint8_t, bytes>& buffer) {
  const uint16_t vendor = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
  if (vendor != kChainAdapterVendor) {
    state.SkipWithError("the cycle did not reach the adapter");
    return false;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  return true;
}

// Reads `bytes` from offset 0 of the adapter each iteration, by bus number.
template <std::size_t bytes>
void ReadAdapter(benchmark::State& state) {
  Machine machine;
  const uint8_t bus = BuildChain(machine, static_cast<int>(state.range(0)));
  std::array<uint8_t, bytes> buffer{};
  for (auto _ : state) {
    const AccessResult result = machine.read(bus, kChainAdapterDevice, 0, 0, buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(result);
  }
  ReachedAdapter(state, buffer);
}

void BM_ConfigRead4(benchmark::State& state) { ReadAdapter<4>(state); }
void BM_ConfigReadHeader64(benchmark::State& state) { ReadAdapter<64>(state); }

// A 4-byte read of the adapter as the bus driver makes it for a function it knows.
void BM_BusDriverRead4(benchmark::State& state) {
  Machine machine;
  const uint8_t bus = BuildChain(machine, static_cast<int>(state.range(0)));
  pci::hw::SetMachine(&machine);
  const pci::hw::FunctionHandle adapter = pci::hw::FunctionAt(bus, kChainAdapterDevice, 0);
  std::array<uint8_t, 4> buffer{};
  for (auto _ : state) {
    const ULONG transferred = pci::hw::ReadFunction(adapter, buffer.data(), 0, 4);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(transferred);
  }
  pci::hw::SetMachine(nullptr);
  ReachedAdapter(state, buffer);
}

BENCHMARK(BM_ConfigRead4)->ArgName("bridges")->Arg(0)->Arg(2)->Arg(16)->Arg(64);
BENCHMARK(BM_ConfigReadHeader64)->ArgName("bridges")->Arg(0)->Arg(2)->Arg(16)->Arg(64);
BENCHMARK(BM_BusDriverRead4)->ArgName("bridges")->Arg(0)->Arg(2)->Arg(16)->Arg(64);

}  // namespace
