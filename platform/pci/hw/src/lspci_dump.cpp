/*
 * Turns a list of functions into the text lspci prints with its hex dump option. format_lspci_dump
 * picks the functions that have a bus number and sorts them, then append_function writes a heading
 * line, the hex rows and a blank line for each.
 */
#include "pcihw/lspci_dump.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace pcihw {

namespace {

// Puts the lowest offset in the lowest bits: bytes 86 80 with width 2 give 0x8086. The range must
// lie inside the space.
uint32_t field(const ConfigBytes& bytes, uint32_t offset, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void append_function(std::string& out, const FunctionInfo& info) {
  const ConfigBytes& bytes = info.config;
  char line[96];
  // The bus is dereferenced unchecked, so callers pass only functions that have one. Starting one
  // byte into the class code skips the programming interface.
  std::snprintf(line, sizeof line, "%02x:%02x.%x %04x: %04x:%04x", *info.bus, info.device,
                info.function, field(bytes, reg::kClassCode + 1, 2), field(bytes, reg::kVendorId, 2),
                field(bytes, reg::kDeviceId, 2));
  out += line;
  if (const uint32_t revision = bytes[reg::kRevisionId]) {
    std::snprintf(line, sizeof line, " (rev %02x)", revision);
    out += line;
  }
  out += '\n';
  // The rows by hand: a formatted print per byte is most of the report's cost of this dump.
  static constexpr char kDigits[] = "0123456789abcdef";
  auto append_byte = [&](uint32_t value) {
    out += kDigits[(value >> 4) & 0xf];
    out += kDigits[value & 0xf];
  };
  for (uint32_t row = 0; row < reg::kSpaceSize; row += 16) {
    append_byte(row);
    out += ':';
    for (uint32_t column = 0; column < 16; ++column) {
      out += ' ';
      append_byte(bytes[row + column]);
    }
    out += '\n';
  }
  out += '\n';
}

}  // namespace

std::string format_lspci_dump(std::span<const FunctionInfo> functions) {
  std::vector<const FunctionInfo*> reachable;
  for (const FunctionInfo& info : functions) {
    if (info.bus) reachable.push_back(&info);
  }
  // Ordered by bus, then device, then function: 00:1f.0 comes before 01:00.0.
  std::stable_sort(reachable.begin(), reachable.end(), [](const FunctionInfo* a, const FunctionInfo* b) {
    return std::tuple(*a->bus, a->device, a->function) < std::tuple(*b->bus, b->device, b->function);
  });
  std::string out;
  for (const FunctionInfo* info : reachable) append_function(out, *info);
  return out;
}

}  // namespace pcihw
