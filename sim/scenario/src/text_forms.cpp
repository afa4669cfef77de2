/*
 * Turns the short texts that a scenario writes values in into typed values, and writes numbers and
 * BAR kinds back as text. The compound forms are cut at their separator and the pieces go to the
 * simpler parsers, so a bus address runs through the device and function parsers and a BAR's size
 * through the number parser. A text that does not fit gives an empty optional and no message,
 * which leaves the wording to the caller. No state is kept between calls.
 */
#include "text_forms.h"

#include <array>
#include <cstdio>
#include <utility>

#include "scenario/hex_text.h"

namespace ferro::scenario {
namespace {

constexpr std::array<std::pair<std::string_view, BarKind>, 5> kBarKinds{{
    {"io", BarKind::Io},
    {"mem", BarKind::Mem},
    {"mem64", BarKind::Mem64},
    {"prefetch", BarKind::Prefetch},
    {"prefetch64", BarKind::Prefetch64},
}};

}  // namespace

// Tells a number too large from a word once ParseNumber has refused it: 18446744073709551616 is
// true here and nothing there. A bare "0x" is too short to count as hex and fails on its x.
bool LooksLikeNumber(std::string_view text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex) text.remove_prefix(2);
  if (text.empty()) return false;
  return text.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
         std::string_view::npos;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    // Leading zeros are harmless: "0x00000000ffffffff" is still a 64-bit value.
    while (text.size() > 16 && text.front() == '0') text.remove_prefix(1);
    return ParseHexDigits(text, 1, 16);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 a digit 5 just reaches UINT64_MAX, while a digit 6 lowers the quotient
    // to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<FunctionPosition> ParseDeviceFunction(std::string_view text) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto device = ParseHexDigits(text.substr(0, dot), 1, 2);
  auto function = ParseFunctionNumber(text.substr(dot + 1));
  // Two hex digits reach ff, so the device needs its own limit: "1f.7" gives 31 and 7, "20.0"
  // nothing.
  if (!device || *device > 0x1f || !function) return std::nullopt;
  return FunctionPosition{static_cast<std::uint8_t>(*device), *function};
}

std::optional<std::uint8_t> ParseFunctionNumber(std::string_view text) {
  auto function = ParseHexDigits(text, 1, 1);
  if (!function || *function > 7) return std::nullopt;
  return static_cast<std::uint8_t>(*function);
}

std::optional<BusAddress> ParseBusAddress(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto bus = ParseHexDigits(text.substr(0, colon), 1, 2);
  auto position = ParseDeviceFunction(text.substr(colon + 1));
  if (!bus || !position) return std::nullopt;
  return BusAddress{static_cast<std::uint8_t>(*bus), position->device, position->function};
}

std::optional<PciId> ParsePciId(std::string_view text) {
  // The length is tested first, which keeps text[4] in bounds and leaves exactly four characters
  // after the colon.
  if (text.size() != 9 || text[4] != ':') return std::nullopt;
  auto vendor = ParseHexDigits(text.substr(0, 4), 4, 4);
  auto device = ParseHexDigits(text.substr(5), 4, 4);
  if (!vendor || !device) return std::nullopt;
  return PciId{static_cast<std::uint16_t>(*vendor), static_cast<std::uint16_t>(*device)};
}

std::optional<ClassCode> ParseClassCode(std::string_view text) {
  auto value = ParseHexDigits(text, 6, 6);
  if (!value) return std::nullopt;
  return ClassCode{static_cast<std::uint8_t>(*value >> 16), static_cast<std::uint8_t>(*value >> 8),
                   static_cast<std::uint8_t>(*value)};
}

std::optional<BarText> ParseBar(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view kind_text = text.substr(0, space);
  std::string_view size_text = text.substr(space + 1);
  while (!size_text.empty() && size_text.front() == ' ') size_text.remove_prefix(1);
  auto size = ParseNumber(size_text);
  // "mem 99999999999999999999" goes on with an empty size, "mem abc" ends here.
  if (!size && !LooksLikeNumber(size_text)) return std::nullopt;
  for (const auto& [name, kind] : kBarKinds) {
    if (name == kind_text) return BarText{kind, size};
  }
  return std::nullopt;
}

std::string_view BarKindName(BarKind kind) {
  for (const auto& [name, each] : kBarKinds) {
    if (each == kind) return name;
  }
  return "?";
}

std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // A lone last digit is refused, as in "0a0"; a space inside a pair fails below as no hex
    // digit. Empty text gives an empty vector, not a refusal.
    if (i + 1 >= text.size()) return std::nullopt;
    int high = HexDigit(text[i]);
    int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    i += 2;
  }
  return bytes;
}

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace ferro::scenario
