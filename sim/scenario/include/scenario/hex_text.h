// Hex digits in text, as scenarios and the dumps imported into them write numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferro::scenario {

// Each byte's value as a hex digit (either case), or 0xff for any other: one lookup per digit,
// for readers that go through many (pci.ids, the report's byte blocks).
inline constexpr std::array<std::uint8_t, 256> kHexDigitValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) values['a' + i] = values['A' + i] = static_cast<std::uint8_t>(10 + i);
  return values;
}();

// The value of one hex digit (either case), or -1 for any other character.
inline int HexDigit(char c) {
  const std::uint8_t value = kHexDigitValues[static_cast<unsigned char>(c)];
  return value == 0xff ? -1 : value;
}
// Exactly the given text as hex digits, between min_digits and max_digits of them (at most 16).
std::optional<std::uint64_t> ParseHexDigits(std::string_view text, std::size_t min_digits,
                                            std::size_t max_digits);

}  // namespace ferro::scenario
