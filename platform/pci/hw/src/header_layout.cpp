/*
 * Checks device descriptions and turns a function's description into register values and write
 * masks. find_problem walks a device, its functions and, through bridges, the devices behind them,
 * and returns the first problem as text that spells out the path to it. build_config_space does no
 * checking of its own, so it relies on a description that has passed: it lays out the common
 * header, the part specific to the header type, then the base address registers, and finally
 * captures the power-on image. Raw functions skip both the register checks and the layout.
 */
#include "pcihw/header_layout.h"

#include <bit>
#include <cstdio>
#include <set>

namespace pcihw {

namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

bool is_64bit(BarKind kind) { return kind == BarKind::mem64 || kind == BarKind::prefetch64; }
bool is_io(BarKind kind) { return kind == BarKind::io || kind == BarKind::io16; }

// Counts registers, not entries: one mem64 and one io take three.
uint32_t bar_register_count(const FunctionSpec& spec) {
  uint32_t count = 0;
  for (const BarSpec& bar : spec.bars) count += is_64bit(bar.kind) ? 2 : 1;
  return count;
}

// Header type 2 gets none, so find_function_problem rejects any BAR listed for a CardBus bridge.
uint32_t bar_registers_available(uint8_t header_type) {
  switch (header_type) {
    case reg::kHeaderDevice: return reg::kType0BarCount;
    case reg::kHeaderBridge: return reg::kType1BarCount;
    default: return 0;
  }
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::string> find_bar_problem(const BarSpec& bar) {
  // Zero has no bit set and fails here too, so lay_out_bars never computes a mask from size 0.
  if (!std::has_single_bit(bar.size)) return "size " + hex(bar.size) + " is not a power of two";
  const uint64_t minimum = is_io(bar.kind) ? 4 : 16;
  // The largest power of two that still leaves an address bit in a 32-bit register; 64-bit BARs
  // get the same treatment with bit 63.
  uint64_t maximum = uint64_t{1} << 31;
  if (bar.kind == BarKind::io16) maximum = 0x10000;
  if (is_64bit(bar.kind)) maximum = uint64_t{1} << 63;
  if (bar.size < minimum || bar.size > maximum) {
    return "size " + hex(bar.size) + " is outside " + hex(minimum) + ".." + hex(maximum);
  }
  return std::nullopt;
}

std::optional<std::string> find_bridge_problem(const BridgeSpec& bridge) {
  std::set<uint8_t> seen;
  for (const DeviceAt& behind : bridge.devices) {
    const std::string where = "bridge: device " + std::to_string(behind.device) + ": ";
    if (behind.device > 31) return where + "device number is above 31";
    if (!seen.insert(behind.device).second) return where + "device number is used twice";
    // Recurses into find_problem, so bridges behind bridges are checked to any depth and each
    // level adds its prefix, as in "function 0: bridge: device 3: function 0: bars[0]: size 0x3 is
    // not a power of two".
    if (auto problem = find_problem(behind.spec)) return where + *problem;
  }
  return std::nullopt;
}

std::optional<std::string> find_function_problem(const FunctionSpec& spec) {
  if (spec.number > 7) return "function number " + std::to_string(spec.number) + " is above 7";
  // Raw registers are taken as they are, odd values included. Only the devices behind a raw bridge
  // are checked, and those need a header type that routes cycles.
  if (spec.raw) {
    if (!spec.bridge) return std::nullopt;
    if (!is_bridge_header(spec)) return "bridge: a raw function with devices behind it needs header 1 or 2";
    return find_bridge_problem(*spec.bridge);
  }
  const uint8_t type = header_type_of(spec);
  if (type > reg::kHeaderCardBus) return "header " + std::to_string(type) + " is not 0, 1 or 2";
  if (spec.bridge && type == reg::kHeaderDevice) return "bridge: a bridge needs header 1 or 2";
  for (size_t i = 0; i < spec.bars.size(); ++i) {
    if (auto problem = find_bar_problem(spec.bars[i])) {
      return "bars[" + std::to_string(i) + "]: " + *problem;
    }
  }
  // This limit protects the layout: a third register in a type 1 header would land on the bus
  // numbers at 0x18.
  const uint32_t available = bar_registers_available(type);
  if (bar_register_count(spec) > available) {
    return "bars: header " + std::to_string(type) + " has " + std::to_string(available) +
           " base address registers";
  }
  if (spec.bridge) return find_bridge_problem(*spec.bridge);
  return std::nullopt;
}

void lay_out_bars(ConfigSpace& space, const FunctionSpec& spec) {
  uint32_t offset = reg::kBar0;
  for (const BarSpec& bar : spec.bars) {
    // The size is a power of two, so this clears exactly the offset bits. For 0x1000 the low half
    // is 0xFFFFF000; those bits are writable, and a driver that writes all ones to a 32-bit memory
    // BAR reads back 0xFFFFF000 and learns the size.
    const uint64_t address_mask = ~(bar.size - 1);
    switch (bar.kind) {
      case BarKind::io:
      case BarKind::io16: {
        // Bits 0 and 1 are never writable, so the I/O marker survives every write. An io16 BAR of
        // size 0x20 gets the mask 0xFFE0 and reads 0x0000FFE1 after all ones are written.
        const uint32_t decoded = bar.kind == BarKind::io16 ? 0x0000FFFCu : 0xFFFFFFFCu;
        space.preset(offset, 4, reg::kBarIoSpace);
        space.make_writable(offset, 4, static_cast<uint32_t>(address_mask) & decoded);
        break;
      }
      case BarKind::mem:
      case BarKind::prefetch:
        space.preset(offset, 4, bar.kind == BarKind::prefetch ? reg::kBarPrefetchable : 0);
        space.make_writable(offset, 4, static_cast<uint32_t>(address_mask) & 0xFFFFFFF0u);
        break;
      case BarKind::mem64:
      case BarKind::prefetch64: {
        const uint32_t type_bits = reg::kBarMemoryType64 |
                                   (bar.kind == BarKind::prefetch64 ? reg::kBarPrefetchable : 0);
        space.preset(offset, 4, type_bits);
        // Below 4 GiB every upper address bit decodes; from 4 GiB up the low half holds no
        // address bits at all and the upper half's low bits read 0.
        space.make_writable(offset, 4,
                            bar.size >= k4GiB ? 0 : static_cast<uint32_t>(address_mask) & 0xFFFFFFF0u);
        // Steps to the upper register; the step after the switch then moves past it. For 8 GiB the
        // low mask is 0 and the upper one is 0xFFFFFFFE.
        offset += 4;
        space.make_writable(offset, 4, bar.size >= k4GiB ? static_cast<uint32_t>(address_mask >> 32)
                                                        : 0xFFFFFFFFu);
        break;
      }
    }
    offset += 4;
  }
}

void lay_out_common(ConfigSpace& space, const FunctionSpec& spec, bool multifunction) {
  space.preset(reg::kVendorId, 2, spec.vendor_id);
  space.preset(reg::kDeviceId, 2, spec.device_id);
  // Bits outside the mask are neither preset nor writable, so they read 0 whatever the firmware
  // value or a later write says.
  space.preset(reg::kCommand, 2, spec.command & spec.command_mask);
  space.make_writable(reg::kCommand, 2, spec.command_mask);
  space.preset(reg::kStatus, 2, spec.status);
  // No writable mask is set for Status, so a write can clear error bits but can never set a bit or
  // change the others.
  space.make_write_one_to_clear(reg::kStatus, 2, reg::kStatusErrorBits);
  space.preset(reg::kRevisionId, 1, spec.revision);
  // The three class bytes start at an odd offset: 0x060400 puts 0x00 at 0x09, 0x04 at 0x0A and
  // 0x06 at 0x0B.
  space.preset(reg::kClassCode, 1, spec.class_code & 0xFF);
  space.preset(reg::kClassCode + 1, 2, (spec.class_code >> 8) & 0xFFFF);
  space.make_writable(reg::kCacheLineSize, 1, 0xFF);
  space.make_writable(reg::kLatencyTimer, 1, 0xFF);
  // Bit 7 follows the argument; the description's own multifunction field is not read here.
  space.preset(reg::kHeaderType, 1, header_type_of(spec) | (multifunction ? reg::kMultiFunction : 0));
  space.preset(reg::kInterruptLine, 1, spec.interrupt_line);
  space.make_writable(reg::kInterruptLine, 1, 0xFF);
  space.preset(reg::kInterruptPin, 1, spec.interrupt_pin);
}

void lay_out_bus_numbers(ConfigSpace& space, const BridgeSpec& bridge) {
  space.preset(reg::kPrimaryBus, 1, bridge.primary);
  space.preset(reg::kSecondaryBus, 1, bridge.secondary);
  space.preset(reg::kSubordinateBus, 1, bridge.subordinate);
  space.make_writable(reg::kPrimaryBus, 4, 0xFFFFFFFF);  // the three numbers and the latency
}

void lay_out_bridge(ConfigSpace& space, const BridgeSpec& bridge) {
  lay_out_bus_numbers(space, bridge);
  // I/O window with 16-bit decode: the type nibble reads 0, the upper 16 bits are absent.
  space.make_writable(reg::kIoBase, 1, 0xF0);
  space.make_writable(reg::kIoLimit, 1, 0xF0);
  space.preset(reg::kSecondaryStatus, 2, bridge.secondary_status);
  space.make_write_one_to_clear(reg::kSecondaryStatus, 2, reg::kStatusErrorBits);
  space.make_writable(reg::kMemoryBase, 2, 0xFFF0);
  space.make_writable(reg::kMemoryLimit, 2, 0xFFF0);
  // Prefetchable window with 64-bit decode: type nibble 1 and the two upper registers.
  space.preset(reg::kPrefetchBase, 2, 0x0001);
  space.preset(reg::kPrefetchLimit, 2, 0x0001);
  space.make_writable(reg::kPrefetchBase, 2, 0xFFF0);
  space.make_writable(reg::kPrefetchLimit, 2, 0xFFF0);
  space.make_writable(reg::kPrefetchBaseUpper, 4, 0xFFFFFFFF);
  space.make_writable(reg::kPrefetchLimitUpper, 4, 0xFFFFFFFF);
  // Bridge Control: bits 0 to 9 and 11 writable, bit 10 (discard timer status) write-one-to-clear.
  space.make_writable(reg::kBridgeControl, 2, 0x0BFF);
  space.make_write_one_to_clear(reg::kBridgeControl, 2, 0x0400);
}

// A CardBus bridge is kept minimal: bus numbers that route, its windows as plain registers.
void lay_out_cardbus(ConfigSpace& space, const BridgeSpec& bridge) {
  lay_out_bus_numbers(space, bridge);
  // Covers the eight registers from 0x1C to 0x38 and stops before 0x3C, where lay_out_common has
  // set the interrupt bytes and their masks.
  for (uint32_t offset = 0x1C; offset < 0x3C; offset += 4) space.make_writable(offset, 4, 0xFFFFFFFF);
  space.make_writable(reg::kBridgeControl, 2, 0x07FF);
}

// Makes everything from this offset to the end plain storage: each bit keeps what was last
// written.
void lay_out_device_specific(ConfigSpace& space, uint32_t from) {
  for (uint32_t offset = from; offset < reg::kSpaceSize; offset += 4) {
    space.make_writable(offset, 4, 0xFFFFFFFF);
  }
}

}  // namespace

uint8_t header_type_of(const FunctionSpec& spec) {
  // Bit 7 is dropped, so a raw byte of 0x81 counts as type 1. For described functions an explicit
  // header type wins over the presence of a bridge.
  if (spec.raw) return spec.raw->bytes[reg::kHeaderType] & ~reg::kMultiFunction;
  if (spec.header_type) return *spec.header_type;
  return spec.bridge ? reg::kHeaderBridge : reg::kHeaderDevice;
}

bool is_bridge_header(const FunctionSpec& spec) {
  const uint8_t type = header_type_of(spec);
  return type == reg::kHeaderBridge || type == reg::kHeaderCardBus;
}

std::optional<std::string> find_problem(const DeviceSpec& device) {
  std::set<uint8_t> seen;
  bool has_function0 = false;
  for (const FunctionSpec& function : device.functions) {
    const std::string where = "function " + std::to_string(function.number) + ": ";
    if (auto problem = find_function_problem(function)) return where + *problem;
    if (!seen.insert(function.number).second) return where + "function number is used twice";
    has_function0 = has_function0 || function.number == 0;
  }
  // Also catches a device with no functions at all, since the loop never ran.
  if (!has_function0) return std::string("a device needs a function 0");
  if (device.answers_on_every_function && device.functions.size() > 1) {
    return std::string("a device answering on every function number has one function only");
  }
  return std::nullopt;
}

ConfigSpace build_config_space(const FunctionSpec& spec, bool multifunction) {
  ConfigSpace space;
  if (spec.raw) {
    // load sets the power-on image as well, so this path returns without capturing one, and the
    // multifunction argument has no effect on raw bytes.
    space.load(spec.raw->bytes, spec.raw->writable, spec.raw->write_one_to_clear);
    return space;
  }
  lay_out_common(space, spec, multifunction);
  // By reference: a bridge's spec holds everything behind it, and a copy per bridge of a deep
  // hierarchy would grow with the square of its depth.
  static const BridgeSpec kNoBridge{};
  // A bridge header may come without a bridge description; it then starts with all bus numbers 0.
  const BridgeSpec& bridge = spec.bridge ? *spec.bridge : kNoBridge;
  switch (header_type_of(spec)) {
    case reg::kHeaderDevice:
      space.preset(reg::kSubsystemVendorId, 2, spec.subsystem_vendor_id);
      space.preset(reg::kSubsystemId, 2, spec.subsystem_id);
      lay_out_device_specific(space, 0x40);
      break;
    case reg::kHeaderBridge:
      lay_out_bridge(space, bridge);
      lay_out_device_specific(space, 0x40);
      break;
    default:
      lay_out_cardbus(space, bridge);
      // Here the subsystem IDs sit after the header. Plain storage therefore starts at 0x48, which
      // leaves them read-only.
      space.preset(0x40, 2, spec.subsystem_vendor_id);
      space.preset(0x42, 2, spec.subsystem_id);
      lay_out_device_specific(space, 0x48);
      break;
  }
  lay_out_bars(space, spec);
  // Must follow every preset: Function::set_power restores registers from this image, and a value
  // set later would be lost on a soft reset.
  space.capture_power_on();
  return space;
}

}  // namespace pcihw
