// Values the machine hands out: identities, access results, faults, and what reports show.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcihw/registers.h"
#include "pcihw/spec.h"
#include "pcihw/write_bytes.h"

namespace pcihw {

// A function keeps its identity for as long as it is in the machine, whatever bus number it
// answers to; identities are never reused.
enum class FunctionId : uint32_t {};
// A physical bus segment: the root's, or the one behind a bridge.
enum class SegmentId : uint32_t {};

enum class PowerState { D0, D1, D2, D3 };

using ConfigBytes = std::array<uint8_t, reg::kSpaceSize>;

struct AccessResult {
  uint32_t transferred = 0;  // bytes moved; accesses are clipped at the end of the space
  bool answered = false;     // a function claimed the cycle
};

enum class ReadFaultKind {
  fail,   // nothing answers: the buffer is all-ones and no byte is transferred
  short_  // fewer bytes than asked come back; the rest of the buffer is left as it was
};

struct ReadFault {
  ReadFaultKind kind = ReadFaultKind::fail;
  std::optional<uint32_t> reads;  // how many reads it affects; none: until cleared
  // For a short read: how many bytes come back at most (never all of them). None: half.
  std::optional<uint32_t> short_bytes;
};

struct SlotInfo {
  uint32_t number = 0;
  SegmentId segment{};
  uint8_t device = 0;
  std::optional<FunctionId> occupant;  // function 0 of the device in the slot
  std::string card;                    // name of the card inserted, empty for a boot device
};

struct SlotEvent {
  uint32_t slot = 0;
  SegmentId segment{};
  uint8_t device = 0;
  bool occupied = false;
  std::string card;
};

struct FunctionInfo {
  FunctionId id{};
  SegmentId segment{};
  std::optional<uint8_t> bus;  // the bus number it answers to now; none when unreachable
  uint8_t device = 0;
  uint8_t function = 0;
  std::optional<uint32_t> slot;          // the slot number of its position
  std::optional<SegmentId> secondary;    // a bridge's secondary segment
  std::optional<BridgeWindows> windows;  // a bridge's firmware windows
  PowerState power = PowerState::D0;
  ConfigBytes config{};
  ConfigBytes power_on{};  // the space as it was when the function appeared
};

// One configuration write as it reached the machine, or a register put back by the function
// itself (a soft reset on the return from D3 to D0), so that what the log shows follows every
// change of a driver-programmed register.
struct WriteRecord {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  uint32_t offset = 0;
  WriteBytes written;  // the bytes the cycle carried (clipped at the space's end)
  WriteBytes stuck;    // what the registers read afterwards; empty when unanswered
  bool answered = false;
  bool reset = false;  // no cycle: the soft reset put the register back to its power-on value
  std::string by;          // who made the cycle, as the cycle hook named it ("" when unknown)
  uint64_t sequence = 0;   // its place among the machine's records, as the cycle hook gave it
  bool injected = false;   // a fault made it fail (or carry fewer bytes)
};

// A configuration cycle about to be made, as the cycle hook sees it.
struct CycleQuery {
  bool write = false;
  bool reset = false;  // no cycle: a soft reset put a register back; only its number is asked
  uint8_t bus = 0, device = 0, function = 0;
  uint32_t offset = 0, length = 0;
};
// What the cycle hook says about it: its sequence number, and whether it fails (nothing
// answers) or carries only `short_bytes` bytes.
struct CycleVerdict {
  uint64_t sequence = 0;
  bool fail = false;
  std::optional<uint32_t> short_bytes;
};

}  // namespace pcihw
