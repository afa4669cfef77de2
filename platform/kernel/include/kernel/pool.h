// Pool as the platform sees it: every block tracked by type and tag, failures injectable, what
// is outstanding reported by tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

// The platform does not clear pool: a new block holds this byte throughout, so code that relies on
// zeros shows it at once. A block given back is filled with the second byte and, under
// AddressSanitizer, poisoned until it is handed out again. Past its end a block has a red zone
// of at least 8 bytes, filled with the third byte and checked when the block is freed (under
// AddressSanitizer poisoned too, so an overrun stops at the access).
constexpr uint8_t kPoolFreshByte = 0xC5;
constexpr uint8_t kPoolFreedByte = 0xDF;
constexpr uint8_t kPoolRedZoneByte = 0xA7;

// Which allocations fail. Every given criterion must match; a rule applies to its next `count`
// matching allocations and then expires.
struct PoolFailureRule {
  int count = 1;
  std::optional<uint32_t> tag;           // the tag as the platform stores it ('HpFM' etc.)
  std::optional<std::string> module;     // only allocations made by this module's code
  std::optional<uintptr_t> call_site;    // only allocations from this return address
  std::optional<double> chance;          // fail at random with this probability...
  uint32_t seed = 1;                     // ...drawn from this seed (deterministic)
};
void AddPoolFailure(const PoolFailureRule& rule);
void ClearPoolFailures();

struct PoolUsage {
  uint32_t tag = 0;
  int type = 0;  // POOL_TYPE
  std::size_t count = 0;
  std::size_t bytes = 0;
};
// Outstanding blocks grouped by tag and type, ordered by tag then type.
std::vector<PoolUsage> OutstandingPool();
// Outstanding blocks allocated by one module's code.
std::vector<PoolUsage> OutstandingPoolOf(const std::string& module);
std::size_t InjectedPoolFailures();

// Each outstanding block, in address order, with the code that allocated it.
struct PoolBlock {
  uintptr_t address = 0;
  uint32_t tag = 0;
  int type = 0;
  std::size_t bytes = 0;
  std::string module;     // "" for platform code
  uintptr_t call_site = 0;  // the allocation's return address
};
std::vector<PoolBlock> OutstandingBlocks();

// The verifier's check at a module's unload: a module that still holds pool has leaked it, which
// is a bug check (DRIVER_VERIFIER_DETECTED_VIOLATION, 0x62). Does nothing with the verifier off.
void CheckModulePoolFreed(const std::string& module);

// Renders a tag as its four characters in memory order ("HpFM").
std::string TagText(uint32_t tag);

}  // namespace kernel
