// Hex digits in text, as scenarios and the dumps imported into them write numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ferro::scenario {

// The value of one hex digit (either case), or -1 for any other character.
int HexDigit(char c);
// Exactly the given text as hex digits, between min_digits and max_digits of them (at most 16).
std::optional<std::uint64_t> ParseHexDigits(std::string_view text, std::size_t min_digits,
                                            std::size_t max_digits);

}  // namespace ferro::scenario
