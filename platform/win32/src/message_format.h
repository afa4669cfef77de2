// The message formatter's insert syntax, on a message text and its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win32::detail {

struct MessageFormat {
  bool ignore_inserts = false;  // %1 .. %99 (with their !format!) are copied as they stand
  // 0: the text's own line breaks are kept; 0xFF: they are dropped (a space where text
  // continues) and only %n breaks a line; otherwise lines are also broken at this width.
  unsigned max_width = 0;
  // The arguments: 32-bit values, insert N starting at arguments[N - 1]. A "!format!" that takes
  // more than one value (a * width or precision, a 64-bit integer) takes the next ones too.
  const uint32_t* arguments = nullptr;
};

// The formatted text; nullopt when an insert needs an argument and there are none (the
// platform's ERROR_INVALID_PARAMETER).
std::optional<std::u16string> FormatMessageText(std::u16string_view text,
                                                const MessageFormat& format);

}  // namespace win32::detail
