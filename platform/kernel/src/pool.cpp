// Pool: blocks from the arena's pool region, each tracked with its type, tag, size and the code
// that allocated it. Misuse (a zero-size request, paged pool at raised IRQL, freeing what is not a
// live block, a wrong tag, writing past the end) stops the machine the way the platform does;
// allocations can be made to fail by rule. Blocks are handed out filled with a pattern, not
// zeroed, as the platform does not clear pool.
#include "kernel/pool.h"

#include <sanitizer/asan_interface.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/arena.h"
#include "kernel/bugcheck.h"
#include "kernel/faults.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace kernel {
namespace {

// Bytes after the caller's end (the red zone, up to the end of the arena block), filled with a
// pattern and checked when the block is freed; poisoned under AddressSanitizer.
constexpr std::size_t kGuardMinimum = 8;
// ExAllocatePool's own tag: "None" in memory order.
constexpr uint32_t kUntagged = 0x656E6F4E;

struct Block {
  int type = 0;
  uint32_t tag = 0;
  std::size_t size = 0;     // as requested
  std::size_t guarded = 0;  // size plus the red zone
  std::string module;       // "" for platform code
  uintptr_t call_site = 0;
};

struct PoolState {
  std::mutex lock;
  std::map<uintptr_t, Block> live;
  std::set<uintptr_t> freed;  // blocks given back and not handed out again since
};
PoolState pool;

bool IsPaged(int type) { return (type & 1) != 0; }
bool IsMustSucceed(int type) { return type == NonPagedPoolMustSucceed; }

uint32_t Address(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void* Allocate(int type, std::size_t bytes, uint32_t tag, const void* caller) {
  if (bytes == 0) {
    RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x00, 0, type, tag,
                    "a zero-byte pool allocation (tag " + TagText(tag) + ")");
  }
  const uint8_t irql = CurrentIrql();
  const uint8_t highest = IsPaged(type) ? APC_LEVEL : DISPATCH_LEVEL;
  if (irql > highest) {
    RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x08, irql, type,
                    static_cast<uint32_t>(bytes),
                    std::string(IsPaged(type) ? "paged" : "nonpaged") +
                        " pool allocated at IRQL " + std::to_string(irql) + " (tag " +
                        TagText(tag) + ")");
  }
  const auto call_site = reinterpret_cast<uintptr_t>(caller);
  const Module* module = ModuleOfAddress(caller);
  const std::string module_name = module ? module->name : std::string();

  // Must-succeed pool cannot fail, so it is no point a fault could hit.
  if (!IsMustSucceed(type)) {
    FaultContext context;
    context.tag = tag;
    context.call_site = call_site;
    if (CheckFault(Fault::Pool, caller, context)) return nullptr;
  }

  std::lock_guard guard(pool.lock);
  const std::size_t guarded = ArenaBlockSize(bytes + kGuardMinimum);
  auto* memory = static_cast<uint8_t*>(ArenaAllocate(ArenaRegion::Pool, guarded));
  if (memory == nullptr) return nullptr;
  std::memset(memory, kPoolFreshByte, bytes);
  std::memset(memory + bytes, kPoolRedZoneByte, guarded - bytes);
  ASAN_POISON_MEMORY_REGION(memory + bytes, guarded - bytes);
  const auto address = reinterpret_cast<uintptr_t>(memory);
  pool.freed.erase(pool.freed.lower_bound(address), pool.freed.lower_bound(address + guarded));
  pool.live[address] = Block{type, tag, bytes, guarded, module_name, call_site};
  return memory;
}

[[noreturn]] void RaiseNotABlock(void* p, bool was_freed, const void* caller) {
  if (was_freed) {
    RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x07, 0, 0, Address(p),
                    "pool block freed twice");
  }
  RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, ArenaContains(p) ? 0x46 : 0x42, Address(p),
                  0, 0, "freeing an address that is not a pool block");
}

void Free(void* p, std::optional<uint32_t> tag, const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  std::unique_lock guard(pool.lock);
  const auto it = pool.live.find(address);
  if (it == pool.live.end()) {
    const bool was_freed = pool.freed.contains(address);
    guard.unlock();
    RaiseNotABlock(p, was_freed, caller);
  }
  const Block block = it->second;
  guard.unlock();

  const uint8_t irql = CurrentIrql();
  if (irql > (IsPaged(block.type) ? APC_LEVEL : DISPATCH_LEVEL)) {
    RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x09, irql, block.type, Address(p),
                    std::string(IsPaged(block.type) ? "paged" : "nonpaged") +
                        " pool freed at IRQL " + std::to_string(irql));
  }
  if (tag && *tag != block.tag) {
    RaiseBugCheckAt(caller, bugcode::BAD_POOL_CALLER, 0x0A, Address(p), block.tag, *tag,
                    "pool block of tag " + TagText(block.tag) + " freed with tag " +
                        TagText(*tag));
  }
  auto* bytes = static_cast<uint8_t*>(p);
  ASAN_UNPOISON_MEMORY_REGION(bytes + block.size, block.guarded - block.size);
  for (std::size_t i = block.size; i < block.guarded; ++i) {
    if (bytes[i] != kPoolRedZoneByte) {
      RaiseBugCheckAt(caller, bugcode::SPECIAL_POOL_DETECTED_MEMORY_CORRUPTION, Address(p),
                      Address(bytes + i), 0, 0x24,
                      "pool block of tag " + TagText(block.tag) + " and " +
                          std::to_string(block.size) + " bytes written past its end");
    }
  }
  guard.lock();
  if (pool.live.erase(address) == 0) {  // another thread freed it meanwhile
    guard.unlock();
    RaiseNotABlock(p, true, caller);
  }
  pool.freed.insert(address);
  // Stale pointers read the pattern (or, under AddressSanitizer, stop at the access).
  std::memset(bytes, kPoolFreedByte, block.guarded);
  ArenaFree(p);
}

std::vector<PoolUsage> Group(const std::string* module) {
  std::lock_guard guard(pool.lock);
  std::map<std::pair<uint32_t, int>, PoolUsage> groups;
  for (const auto& [address, block] : pool.live) {
    if (module != nullptr && block.module != *module) continue;
    auto& usage = groups[{block.tag, block.type}];
    usage.tag = block.tag;
    usage.type = block.type;
    ++usage.count;
    usage.bytes += block.size;
  }
  std::vector<PoolUsage> result;
  for (auto& [key, usage] : groups) result.push_back(usage);
  return result;
}

}  // namespace

void AddPoolFailure(const PoolFailureRule& pool_rule) {
  if (pool_rule.count <= 0) return;
  FaultRule rule;
  rule.what = Fault::Pool;
  rule.count = pool_rule.count;
  rule.tag = pool_rule.tag;
  rule.module = pool_rule.module;
  rule.call_site = pool_rule.call_site;
  rule.chance = pool_rule.chance;
  rule.seed = pool_rule.seed;
  ArmFault(std::move(rule));
}

void ClearPoolFailures() { ClearFaults(Fault::Pool); }

std::vector<PoolUsage> OutstandingPool() { return Group(nullptr); }
std::vector<PoolUsage> OutstandingPoolOf(const std::string& module) { return Group(&module); }

std::vector<PoolBlock> OutstandingBlocks() {
  std::lock_guard guard(pool.lock);
  std::vector<PoolBlock> blocks;
  for (const auto& [address, block] : pool.live) {
    blocks.push_back(PoolBlock{address, block.tag, block.type, block.size, block.module,
                               block.call_site});
  }
  return blocks;
}

std::size_t InjectedPoolFailures() { return InjectedFaults(Fault::Pool); }

void CheckModulePoolFreed(const std::string& module) {
  if (!CurrentSettings().verifier) return;
  const auto usage = OutstandingPoolOf(module);
  if (usage.empty()) return;
  std::size_t blocks = 0;
  std::string detail;
  for (const auto& group : usage) {
    blocks += group.count;
    detail += (detail.empty() ? "" : ", ") + TagText(group.tag) + " x" +
              std::to_string(group.count);
  }
  RaiseBugCheck(bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION, 0x62, 0, 0,
                static_cast<uint32_t>(blocks),
                module + " unloaded without freeing " + std::to_string(blocks) +
                    " pool block(s): " + detail);
}

std::string TagText(uint32_t tag) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((tag >> (8 * i)) & 0xFF);
  return text;
}

namespace detail {
void ResetPool() {
  std::lock_guard guard(pool.lock);
  pool.live.clear();
  pool.freed.clear();
}
}  // namespace detail
}  // namespace kernel

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return kernel::Allocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return kernel::Allocate(PoolType, NumberOfBytes, kernel::kUntagged, __builtin_return_address(0));
}

void ExFreePool(PVOID P) { kernel::Free(P, std::nullopt, __builtin_return_address(0)); }

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
  kernel::Free(P, Tag, __builtin_return_address(0));
}

}  // extern "C"
