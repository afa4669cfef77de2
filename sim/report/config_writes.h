// Configuration writes decoded into the registers they touched, for the timeline and the report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pcihw/types.h"

namespace ferro::sim {

// One register a write reached. Values are the register's whole width where the bytes are
// known; a register only partly written, whose other bytes are not known, shows just the bytes
// written and is named with their offset ("Command+1").
struct RegisterWrite {
  std::string name;        // "Command", "BAR0", "Secondary Bus", "device-specific 0x44"
  uint32_t offset = 0;     // of the bytes shown
  uint32_t width = 0;      // 1, 2, 3 or 4 bytes
  std::optional<uint32_t> before;  // what the register held, when known
  uint32_t written = 0;            // what the cycle carried
  std::optional<uint32_t> after;   // what it reads now; none when nothing answered
};

// The registers that a write touched, in offset order. `header_type` chooses the layout (the
// multi-function bit is ignored); `before` is the function's space before the write, when known.
std::vector<RegisterWrite> DecodeConfigWrite(const pcihw::WriteRecord& write, uint8_t header_type,
                                             const pcihw::ConfigBytes* before);

// "Command 0x0000 → 0x0007 [I/O Memory BusMaster]", "BAR0 0xe0000000 → 0xfffff000 (wrote
// 0xffffffff)", "Latency Timer = 0x40 (unchanged)", "Command ← 0x0007 [...]" when the old value
// is not known, "Command ✗ 0x0007 (no function answered)".
std::string FormatRegisterWrite(const RegisterWrite& write);

// A step's writes as the timeline shows them, one line per register, each prefixed with its
// function ("01:03.0  Command 0x0000 → 0x0003 [I/O Memory]"). The spaces the step began with
// tell the old values; every write updates them. A sizing probe (all-ones written to a BAR or
// the expansion ROM, then the next write to that register) becomes one line with the size it
// showed, and a probe of a register that is not implemented (it read zero and stayed zero) is
// left out.
class ConfigWriteDecoder {
 public:
  // `header_types` is for functions not in `before` (behind a bridge numbered during the step).
  explicit ConfigWriteDecoder(const std::vector<pcihw::FunctionInfo>& before,
                              std::map<std::string, uint8_t> header_types = {});
  std::vector<std::string> Describe(const std::vector<pcihw::WriteRecord>& writes);

 private:
  struct Decoded {
    std::string bdf;
    std::vector<RegisterWrite> registers;
  };
  Decoded Apply(const pcihw::WriteRecord& write);

  std::map<std::string, pcihw::ConfigBytes> spaces_;
  std::map<std::string, uint8_t> header_types_;
};

// "I/O Memory BusMaster"; "-" for none.
std::string CommandBits(uint16_t command);

}  // namespace ferro::sim
