// What a function, a device and a card look like before they are built: plain values that the
// simulator fills from a scenario and the model turns into configuration spaces.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcihw/registers.h"

namespace pcihw {

enum class BarKind {
  io,          // I/O, 32-bit decode
  io16,        // I/O whose upper 16 address bits are hard-wired to 0
  mem,         // 32-bit memory
  mem64,       // 64-bit memory: takes two registers
  prefetch,    // 32-bit prefetchable memory
  prefetch64,  // 64-bit prefetchable memory: takes two registers
};

struct BarSpec {
  BarKind kind = BarKind::mem;
  uint64_t size = 0;  // a power of two: at least 4 for I/O, 16 for memory
};

// Window sizes a bridge was given by the firmware. The hardware does not act on them; the bus
// driver reads them when it reports a bridge present at boot.
struct BridgeWindows {
  uint32_t io = 0x4000;
  uint32_t memory = 0x4000000;
  uint32_t prefetch = 0x4000000;
};

struct DeviceAt;

// A bridge: its bus numbers at power-on and what sits on its secondary segment.
struct BridgeSpec {
  uint8_t primary = 0;
  uint8_t secondary = 0;
  uint8_t subordinate = 0;
  uint16_t secondary_status = 0;
  BridgeWindows windows;
  std::vector<DeviceAt> devices;
};

// A function given by its registers rather than described: what each byte reads at power-on and
// which bits a write changes or clears. Nothing is derived or checked, so it can stand for
// hardware that breaks the rules (a Header Type, size masks, bridge registers or a capability
// pointer no real device would have). A Header Type of 1 or 2 in bits 0-6 makes it a bridge,
// routing cycles by its bus numbers at 0x18-0x1a.
struct RawSpace {
  std::array<uint8_t, reg::kSpaceSize> bytes{};
  std::array<uint8_t, reg::kSpaceSize> writable{};
  std::array<uint8_t, reg::kSpaceSize> write_one_to_clear{};
};

struct FunctionSpec {
  uint8_t number = 0;  // function number within the device, 0..7
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint32_t class_code = 0;  // base class, sub class, programming interface: 0x060400
  uint8_t revision = 0;
  std::optional<uint8_t> header_type;  // 0, 1 or 2; by default 1 when `bridge` is given, else 0
  uint16_t command = 0;                // as the firmware left it (only implemented bits stick)
  uint16_t command_mask = reg::kDefaultCommandMask;
  uint16_t status = 0;
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_id = 0;
  uint8_t interrupt_pin = 0;
  uint8_t interrupt_line = 0;
  std::vector<BarSpec> bars;  // in register order from BAR 0; a 64-bit BAR takes two registers
  bool multifunction = false;  // Header Type bit 7; also set when the device has other functions
  bool no_soft_reset = false;  // keeps its registers across D3 -> D0
  std::optional<BridgeSpec> bridge;
  // Set: the registers are these bytes as they are, and every field above but `number`,
  // `no_soft_reset` and the devices of `bridge` is ignored (Header Type bit 7 included: the
  // bytes say whether the function is multi-function).
  std::optional<RawSpace> raw;
};

struct DeviceSpec {
  std::vector<FunctionSpec> functions;  // function 0 first is not required, but function 0 is
  // A single-function device that does not decode the function number: every function number
  // answers with function 0's registers.
  bool answers_on_every_function = false;
};

struct DeviceAt {
  uint8_t device = 0;  // device number on the segment, 0..31
  DeviceSpec spec;
};

// A named card: what lands in a slot when it is inserted.
struct Card {
  std::string name;
  DeviceSpec device;
};

}  // namespace pcihw
