// Reads the adapter behind a chain of DEPTH bridges COUNT times the way the bus driver does
// (`pci::hw::ReadFunction`), for an instruction count: count-config-read.sh runs it under
// callgrind with COUNT 0 and COUNT N, and the difference over N is the cost of one read.
//   config_read_count DEPTH COUNT
#include <cstdio>
#include <cstdlib>

#include "config_chain.h"
#include "hw_link.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_read_count DEPTH COUNT\n");
    return 2;
  }
  const int depth = std::atoi(argv[1]);
  const long count = std::atol(argv[2]);
  if (depth < 0 || depth > 254 || count < 0) {
    std::fprintf(stderr, "config_read_count: DEPTH is 0-254, COUNT at least 0\n");
    return 2;
  }
  pcihw::Machine machine;
  const uint8_t bus = ferro::bench::BuildChain(machine, depth);
  pci::hw::SetMachine(&machine);
  const pci::hw::FunctionHandle adapter =
      pci::hw::FunctionAt(bus, ferro::bench::kChainAdapterDevice, 0);
  unsigned char bytes[4] = {};
  unsigned long sum = 0;
  for (long i = 0; i < count; ++i) sum += pci::hw::ReadFunction(adapter, bytes, 0, 4);
  pci::hw::SetMachine(nullptr);
  const unsigned vendor = bytes[0] | bytes[1] << 8;
  if (count > 0 && (vendor != ferro::bench::kChainAdapterVendor || sum != 4ul * count)) {
    std::fprintf(stderr, "config_read_count: the reads did not reach the adapter\n");
    return 1;
  }
  return 0;
}
