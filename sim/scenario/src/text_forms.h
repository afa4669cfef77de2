// The small textual forms a scenario writes values in: numbers, PCI ids and class codes,
// function positions, BAR descriptions, byte blocks. Each returns nothing when the text is not
// of its form; range checks that deserve their own message are left to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/model.h"

namespace ferro::scenario {

// Decimal ("131") or hex with 0x ("0x83"); no sign, no other bases, anything up to 2^64-1.
std::optional<std::uint64_t> ParseNumber(std::string_view text);
// Digits in decimal or 0x hex, whatever their count: a number too large for 64 bits is out of
// range, not a word.
bool LooksLikeNumber(std::string_view text);

// "DD.F": device 0..1f in one or two hex digits, function 0..7.
std::optional<FunctionPosition> ParseDeviceFunction(std::string_view text);
// "F": a function number 0..7 alone, for a device's `functions`.
std::optional<std::uint8_t> ParseFunctionNumber(std::string_view text);
// "BB:DD.F": bus 0..ff, then as above.
std::optional<BusAddress> ParseBusAddress(std::string_view text);
// "vvvv:dddd", four hex digits each.
std::optional<PciId> ParsePciId(std::string_view text);
// "ccsspp", six hex digits.
std::optional<ClassCode> ParseClassCode(std::string_view text);
// "KIND SIZE", KIND one of io, mem, mem64, prefetch, prefetch64, SIZE a number; a size too
// large for 64 bits is given as none, to be named out of range.
struct BarText {
  BarKind kind;
  std::optional<std::uint64_t> size;
};
std::optional<BarText> ParseBar(std::string_view text);
std::string_view BarKindName(BarKind kind);
// Pairs of hex digits, optionally separated by spaces: "0a0b", "0a 0b".
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text);

// "0x1f", as messages write sizes and masks.
std::string Hex(std::uint64_t value);

}  // namespace ferro::scenario
