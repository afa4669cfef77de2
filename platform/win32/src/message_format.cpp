#include "message_format.h"

#include <cstdarg>
#include <type_traits>

#include "kernel/format.h"
#include "kernel/message_text.h"

namespace win32::detail {
namespace {

// On the 32-bit target a va_list is a pointer to consecutive 32-bit argument slots, so an array
// of arguments is read exactly as the values a caller pushed would be.
static_assert(std::is_pointer_v<va_list> && sizeof(void*) == 4,
              "inserts are read as a va_list over the argument array (32-bit x86)");

std::u16string FormatOneInsert(std::u16string_view printf_format, const uint32_t* first) {
  std::u16string format = u"%";
  format += printf_format;
  va_list args = reinterpret_cast<va_list>(const_cast<uint32_t*>(first));
  return kernel::detail::FormatWide(format.c_str(), args);
}

}  // namespace

std::optional<std::u16string> FormatMessageText(std::u16string_view text,
                                                const MessageFormat& format) {
  bool missing_arguments = false;
  kernel::MessageExpansion expansion;
  expansion.max_width = format.max_width;
  if (!format.ignore_inserts) {
    expansion.insert = [&](unsigned number,
                           std::u16string_view printf_format) -> std::optional<std::u16string> {
      if (format.arguments == nullptr) {
        missing_arguments = true;
        return std::nullopt;
      }
      return FormatOneInsert(printf_format, format.arguments + (number - 1));
    };
  }
  std::u16string out = kernel::ExpandMessage(text, expansion);
  if (missing_arguments) return std::nullopt;
  return out;
}

}  // namespace win32::detail
