// What a function, a device and a card look like before they are built: plain values that the
// simulator fills from a scenario and the model turns into configuration spaces.
#pragma once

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
