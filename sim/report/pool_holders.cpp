#include "report/pool_holders.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <span>

#include "kapi/kernel.h"
#include "kernel/iomgr.h"
#include "kernel/loader.h"
#include "kernel/pool.h"
#include "report/arena_view.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

struct Region {
  const uint8_t* begin;
  std::size_t size;
};

// The block `word` points into, if any. Outstanding blocks come in address order and never
// overlap, so only the last one beginning at or below `word` can hold it.
const kernel::PoolBlock* BlockHolding(uint32_t word, const std::vector<kernel::PoolBlock>& blocks) {
  const auto after = std::upper_bound(blocks.begin(), blocks.end(), word,
                                      [](uintptr_t at, const kernel::PoolBlock& block) { return at < block.address; });
  if (after == blocks.begin()) return nullptr;
  const kernel::PoolBlock& block = *std::prev(after);
  return word < block.address + block.bytes ? &block : nullptr;
}

// Reads 32-bit words of memory that may hold a sanitizer's red zones between variables: those
// bytes are never pointers, so looking at them is harmless and must not stop the run.
__attribute__((no_sanitize("address"))) void ScanWords(Region region,
                                                       const std::vector<kernel::PoolBlock>& blocks,
                                                       const std::string& holder,
                                                       std::map<uintptr_t, std::string>& holders) {
  for (std::size_t at = 0; at + sizeof(uint32_t) <= region.size; at += sizeof(uint32_t)) {
    const auto word = *reinterpret_cast<const volatile uint32_t*>(region.begin + at);
    if (const kernel::PoolBlock* block = BlockHolding(word, blocks)) holders.emplace(block->address, holder);
  }
}

// The writable segments (data and bss) of the loaded object `same` picks by its name.
template <typename Same>
std::vector<Region> WritableSegmentsOf(Same same) {
  struct Search {
    Same same;
    std::vector<Region> regions;
  } search{std::move(same), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name || !search->same(info->dlpi_name)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD || !(header.p_flags & PF_W)) continue;
          search->regions.push_back(
              {reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr), header.p_memsz});
        }
        return 1;
      },
      &search);
  return search.regions;
}

// The writable segments of the module loaded from `path`. The loader names an object by the
// path it was opened with, so that is looked for first; only when no object has it are the
// names resolved (a link, a relative path), which costs a few system calls for each object.
std::vector<Region> WritableSegments(const std::string& path) {
  std::vector<Region> regions = WritableSegmentsOf([&](const char* name) { return path == name; });
  if (!regions.empty()) return regions;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path);
  return WritableSegmentsOf([&](const char* name) {
    std::error_code error;
    return std::filesystem::weakly_canonical(name, error) == wanted && !error;
  });
}

}  // namespace

std::map<uintptr_t, std::string> PoolHolders(const std::vector<std::string>& modules) {
  const std::vector<kernel::PoolBlock> blocks = kernel::OutstandingBlocks();
  std::map<uintptr_t, std::string> holders;
  if (blocks.empty()) return holders;
  for (PDEVICE_OBJECT device : kernel::LiveDevices()) {
    if (!ArenaObject<DEVICE_OBJECT>(device) || !device->DeviceExtension ||
        device->Size <= sizeof(DEVICE_OBJECT)) {
      continue;
    }
    const auto* extension = static_cast<const uint8_t*>(device->DeviceExtension);
    const std::size_t size = device->Size - sizeof(DEVICE_OBJECT);
    if (!kernel::ArenaContains(extension) || !kernel::ArenaContains(extension + size - 1)) continue;
    ScanWords({extension, size}, blocks, PointerText(device), holders);
  }
  for (const std::string& name : modules) {
    const kernel::Module* module = kernel::FindModule(name);
    if (!module || !module->handle || module->path.empty()) continue;
    for (const Region& region : WritableSegments(module->path)) ScanWords(region, blocks, name, holders);
  }
  return holders;
}

}  // namespace ferro::sim
