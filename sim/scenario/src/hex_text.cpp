/*
 * Turns hex digits into a number, and gives nothing for a length outside the bounds or a character
 * that HexDigit answers with a negative value.
 */
#include "scenario/hex_text.h"

namespace ferro::scenario {

std::optional<std::uint64_t> ParseHexDigits(std::string_view text, std::size_t min_digits,
                                            std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    // "1f" gives 1, then 16 | 15 = 31. Beyond 16 digits the leading ones would be shifted out.
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace ferro::scenario
