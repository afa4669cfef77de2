// The object arena: one fixed mapping split into three regions. Objects are placed one after
// another; one given back (a deleted device object) is filled with the freed pattern and held in
// a quarantine of the last kObjectQuarantine bytes given back, oldest out first, before its room
// is handed out again first-fit. So a scenario's device objects get the same addresses on every
// run, a stale pointer to an object deleted not long ago reads the pattern rather than another
// object, and a run of any length stays within the region. IRPs and pool are reused first-fit
// (lowest address that fits), which is as deterministic as the order of the requests.
//
// Under AddressSanitizer a pool block or an object given back is poisoned until it is handed out
// again, so a touch of freed memory is caught where it happens; the callers poison their own red
// zones.
#include "kernel/arena.h"

#include <sanitizer/asan_interface.h>
#include <valgrind/valgrind.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "address_map.h"
#include "book_lock.h"
#include "ex_services.h"

namespace kernel {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

struct RegionLayout {
  std::size_t offset;
  std::size_t size;
};
constexpr RegionLayout kObjects{0, 16 * kMiB};
constexpr RegionLayout kIrps{16 * kMiB, 16 * kMiB};
constexpr RegionLayout kPool{32 * kMiB, 64 * kMiB};
constexpr std::size_t kArenaSize = 96 * kMiB;
constexpr std::size_t kObjectQuarantine = 1 * kMiB;
// What a given-back object holds while in quarantine (the pool's freed pattern).
constexpr uint8_t kObjectFreedByte = 0xDF;

// A first-fit heap over one region: the free ranges in address order, in one vector (a region
// has a handful of them, and a block is taken or given at every IRP), merged with their
// neighbours when a block comes back.
class FirstFitHeap {
 public:
  void Reset(uintptr_t start, std::size_t size) { free_.assign(1, Range{start, size}); }
  void Clear() { free_.clear(); }
  uintptr_t Take(std::size_t bytes) {
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->size < bytes) continue;
      const uintptr_t block = it->start;
      if (it->size == bytes) {
        free_.erase(it);
      } else {
        it->start += bytes;
        it->size -= bytes;
      }
      return block;
    }
    return 0;
  }
  void Give(uintptr_t block, std::size_t bytes) {
    const auto next = std::lower_bound(free_.begin(), free_.end(), block,
                                       [](const Range& range, uintptr_t at) { return range.start < at; });
    const bool joins_next = next != free_.end() && block + bytes == next->start;
    const bool joins_previous =
        next != free_.begin() && std::prev(next)->start + std::prev(next)->size == block;
    if (joins_previous) {
      std::prev(next)->size += bytes + (joins_next ? next->size : 0);
      if (joins_next) free_.erase(next);
    } else if (joins_next) {
      next->start = block;
      next->size += bytes;
    } else {
      free_.insert(next, Range{block, bytes});
    }
  }

 private:
  struct Range {
    uintptr_t start;
    std::size_t size;
  };
  std::vector<Range> free_;
};

struct QuarantinedObject {
  uintptr_t block;
  std::size_t bytes;
};

struct Arena {
  detail::BookLock lock;
  uintptr_t base = 0;  // 0 while unmapped
  uintptr_t objects_next = 0;
  FirstFitHeap objects_free, irps, pool;
  std::deque<QuarantinedObject> quarantine;  // oldest first
  std::size_t quarantined_bytes = 0;
  detail::AddressMap<std::size_t> live;  // every block handed out, with its rounded size
};
Arena arena;

bool InRegion(uintptr_t address, const RegionLayout& region) {
  return address >= arena.base + region.offset && address < arena.base + region.offset + region.size;
}

}  // namespace

void* ArenaAllocate(ArenaRegion region, std::size_t bytes) {
  std::lock_guard guard(arena.lock);
  if (arena.base == 0 || bytes > kPool.size) return nullptr;
  const std::size_t rounded = ArenaBlockSize(bytes);
  uintptr_t block = 0;
  switch (region) {
    case ArenaRegion::Objects:
      block = arena.objects_free.Take(rounded);
      if (block == 0 && arena.objects_next + rounded <= arena.base + kObjects.offset + kObjects.size) {
        block = arena.objects_next;
        arena.objects_next += rounded;
      }
      break;
    case ArenaRegion::Irps:
      block = arena.irps.Take(rounded);
      break;
    case ArenaRegion::Pool:
      block = arena.pool.Take(rounded);
      break;
  }
  if (block == 0) return nullptr;
  arena.live.Insert(block, rounded);
  void* memory = reinterpret_cast<void*>(block);
  ASAN_UNPOISON_MEMORY_REGION(memory, rounded);
  std::memset(memory, 0, rounded);
  return memory;
}

void ArenaFree(void* block) {
  std::lock_guard guard(arena.lock);
  const auto address = reinterpret_cast<uintptr_t>(block);
  const std::size_t* live = arena.live.Find(address);
  if (live == nullptr) {
    throw std::logic_error("ArenaFree: " + std::to_string(address) + " is not a live arena block");
  }
  const std::size_t bytes = *live;
  arena.live.Erase(address);
  if (InRegion(address, kIrps)) {
    arena.irps.Give(address, bytes);
  } else if (InRegion(address, kPool)) {
    arena.pool.Give(address, bytes);
    ASAN_POISON_MEMORY_REGION(block, bytes);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);  // the caller's red zone too
    std::memset(block, kObjectFreedByte, bytes);
    ASAN_POISON_MEMORY_REGION(block, bytes);
    arena.quarantine.push_back({address, bytes});
    arena.quarantined_bytes += bytes;
    while (arena.quarantined_bytes > kObjectQuarantine) {
      const QuarantinedObject oldest = arena.quarantine.front();
      arena.quarantine.pop_front();
      arena.quarantined_bytes -= oldest.bytes;
      arena.objects_free.Give(oldest.block, oldest.bytes);
    }
  }
}

std::size_t ArenaBlockSize(std::size_t bytes) {
  return (std::max<std::size_t>(bytes, 1) + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
}

bool ArenaContains(const void* address) {
  const auto value = reinterpret_cast<uintptr_t>(address);
  const uintptr_t base = arena.base;
  return base != 0 && value >= base && value < base + kArenaSize;
}

namespace detail {

void MapArena(uint32_t base) {
  std::lock_guard guard(arena.lock);
  if (arena.base != 0) throw std::logic_error("the object arena is mapped already");
  void* wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(base));
  void* got = mmap(wanted, kArenaSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED || got != wanted) {
    const int error = errno;
    if (got != MAP_FAILED) munmap(got, kArenaSize);
    // Valgrind keeps the range of the default base for itself on i386.
    const char* hint = RUNNING_ON_VALGRIND
                           ? "; Valgrind holds this range: place the objects elsewhere with "
                             "settings.object_base, for instance 0x41000000"
                           : "";
    char text[320];
    std::snprintf(text, sizeof text,
                  "cannot place the object arena at 0x%08x (%zu MiB): %s%s", base,
                  kArenaSize / kMiB,
                  got == MAP_FAILED ? std::strerror(error) : "the range is not free", hint);
    throw std::runtime_error(text);
  }
  arena.base = reinterpret_cast<uintptr_t>(got);
  // The sanitizer's shadow outlives a mapping: nothing poisoned by an earlier machine stays.
  ASAN_UNPOISON_MEMORY_REGION(got, kArenaSize);
  arena.objects_next = arena.base + kObjects.offset;
  arena.objects_free.Clear();
  arena.quarantine.clear();
  arena.quarantined_bytes = 0;
  arena.irps.Reset(arena.base + kIrps.offset, kIrps.size);
  arena.pool.Reset(arena.base + kPool.offset, kPool.size);
  arena.live.Clear();
}

void UnmapArena() {
  std::lock_guard guard(arena.lock);
  if (arena.base == 0) return;
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(arena.base), kArenaSize);
  munmap(reinterpret_cast<void*>(arena.base), kArenaSize);
  arena.base = 0;
  arena.live.Clear();
}

}  // namespace detail
}  // namespace kernel
