// Configuration writes decoded into the registers they touched, for the timeline and the report.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pcihw/types.h"
#include "report/function_list.h"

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
  bool reset = false;              // put back by a soft reset, not written
};

// The registers that a write touched, in offset order. `header_type` chooses the layout (the
// multi-function bit is ignored); `before` is the function's space before the write, when known.
std::vector<RegisterWrite> DecodeConfigWrite(const pcihw::WriteRecord& write, uint8_t header_type,
                                             const pcihw::ConfigBytes* before);

// What a sizing probe of a BAR read back says: its kind and size. `upper` is the register above
// a 64-bit memory BAR as it read back, when known; without it a 64-bit BAR's size comes from its
// lower half alone, as a 32-bit driver sums it.
struct BarProbe {
  enum class Kind { Unimplemented, Io, Memory, Prefetchable } kind = Kind::Unimplemented;
  bool is64 = false;  // a memory BAR whose upper half is the next register
  uint64_t size = 0;  // the lowest address bit that stuck; 0 when none did
};
BarProbe ProbeBar(uint32_t lower, std::optional<uint32_t> upper = std::nullopt);

// Every function's space as a step began, by the address it answered to then ("01:03.0"): the
// functions of `before` that answered, and those of `after` that appeared during the step on a
// bus that answered when it began (a card in a slot), from their power-on spaces. The spaces are
// the lists' own, read in place: the lists must outlive the map.
using StartingSpaceMap = std::map<std::string, const pcihw::ConfigBytes*>;
StartingSpaceMap StartingSpaces(const FunctionList& before, const FunctionList& after);

// "Command 0x0000 → 0x0007 [I/O Memory BusMaster]", "BAR0 0xe0000000 → 0xfffff000 (wrote
// 0xffffffff)", "Latency Timer = 0x40 (unchanged)", "Command ← 0x0007 [...]" when the old value
// is not known, "Command ✗ 0x0007 (no function answered)".
std::string FormatRegisterWrite(const RegisterWrite& write);

// One line of a step's writes, with the place of the (first) write it tells among the
// machine's records.
struct ConfigLine {
  std::string text;
  uint64_t sequence = 0;
};

// A step's writes as the timeline shows them, one line per register, each prefixed with its
// function and who wrote it ("01:03.0 by pci  Command 0x0000 → 0x0003 [I/O Memory]"; a
// register the function put back itself names nobody). The spaces the step began with
// tell the old values; every write updates them, so a function the step did not begin with is
// known from its first writes on. A sizing probe (all-ones written to a BAR or the expansion
// ROM, then the next write to that register) becomes one line with the size it showed, and a
// probe of a register that is not implemented (it read zero and stayed zero) is left out; so
// does all-ones written to several BARs in one cycle and left there (the scan behind a bridge),
// one line per implemented BAR. A write of a bridge's bus numbers alone is one "bus numbers"
// line saying what it did: assigned, raised, restored (back to what the last raise started
// from), lowered, cleared.
class ConfigWriteDecoder {
 public:
  // `header_types` is for functions not otherwise known (behind a bridge numbered during the
  // step). `after` is the machine at the step's end: a function that appeared during the step
  // on a bus that was reachable when it began (a card in a slot) starts from its power-on space.
  explicit ConfigWriteDecoder(const FunctionList& before,
                              std::map<std::string, uint8_t> header_types = {},
                              const FunctionList& after = {});
  // The same from the step's starting spaces, found already (StartingSpaces of the lists the
  // step began and ended with; they must outlive the decoder), with the header type of a function
  // they do not hold asked of `header_type_of` (for a function behind a bridge numbered during
  // the step: most steps write to none, and it is never asked).
  using HeaderTypeOf = std::function<std::optional<uint8_t>(const std::string& bdf)>;
  ConfigWriteDecoder(const StartingSpaceMap& starting, HeaderTypeOf header_type_of);
  // It points into its own lists.
  ConfigWriteDecoder(const ConfigWriteDecoder&) = delete;
  ConfigWriteDecoder& operator=(const ConfigWriteDecoder&) = delete;
  std::vector<ConfigLine> Describe(const std::vector<pcihw::WriteRecord>& writes);

 private:
  struct Space {
    pcihw::ConfigBytes bytes{};
    std::bitset<256> known;
    std::optional<uint8_t> saved_subordinate;  // what the last raise of Subordinate Bus began at
  };
  struct Decoded {
    std::string bdf;
    std::string prefix;  // the function and who wrote to it, as each of its lines begins
    uint8_t header_type = 0;
    std::vector<RegisterWrite> registers;
  };
  Decoded Apply(const pcihw::WriteRecord& write);
  std::string BusNumbersLine(const Decoded& decoded);
  // A function's space as the writes so far left it: taken from its starting space at its first
  // write (a step writes to a few of the machine's functions), unknown when it had none.
  Space& SpaceOf(const std::string& bdf);

  // The lists the starting spaces are read from, when the decoder found them itself.
  FunctionList before_, after_;
  StartingSpaceMap own_starting_;
  const StartingSpaceMap* starting_;
  std::map<std::string, Space> spaces_;
  HeaderTypeOf header_type_of_;
};

// "I/O Memory BusMaster"; "-" for none.
std::string CommandBits(uint16_t command);

// The name of the register that holds the byte at `offset` in a header of `header_type`
// ("Command", "BAR2", "Secondary Bus"); "" for a byte no register names.
std::string RegisterNameAt(uint32_t offset, uint8_t header_type);

}  // namespace ferro::sim
