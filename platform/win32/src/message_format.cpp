#include "message_format.h"

#include <cstdarg>
#include <type_traits>

#include "kernel/format.h"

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

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Breaks lines longer than `width` at their last space (or at the width where a word is longer).
std::u16string Wrap(const std::u16string& text, unsigned width) {
  std::u16string out;
  size_t line_start = 0;
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'\n') {
      line_start = out.size();
      continue;
    }
    if (out.size() - line_start > width) {
      const size_t space = out.rfind(u' ', out.size() - 1);
      if (space != std::u16string::npos && space >= line_start) {
        out.replace(space, 1, u"\r\n");
        line_start = space + 2;
      } else {
        out.insert(out.size() - 1, u"\r\n");
        line_start = out.size() - 1;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::u16string> FormatMessageText(std::u16string_view text,
                                                const MessageFormat& format) {
  std::u16string out;
  const bool drop_breaks = format.max_width != 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n' && drop_breaks) {
      ++i;  // a line break of the text itself
      if (i + 1 < text.size()) out.push_back(u' ');
      continue;
    }
    if (c != u'%' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char16_t next = text[i + 1];
    if (next == u'0') break;  // the text ends here, without a line break of its own
    if (IsDigit(next)) {
      // %1 .. %99: at most two digits ("%123" is %12 and the text "3").
      size_t end = i + 2;
      unsigned number = next - u'0';
      if (end < text.size() && IsDigit(text[end])) number = number * 10 + (text[end++] - u'0');
      std::u16string_view printf_format = u"s";
      if (end < text.size() && text[end] == u'!') {
        const size_t close = text.find(u'!', end + 1);
        if (close != std::u16string_view::npos) {
          printf_format = text.substr(end + 1, close - end - 1);
          end = close + 1;
        }
      }
      if (format.ignore_inserts || number == 0) {
        out.append(text.substr(i, end - i));
      } else {
        if (format.arguments == nullptr) return std::nullopt;
        out += FormatOneInsert(printf_format, format.arguments + (number - 1));
      }
      i = end - 1;
      continue;
    }
    switch (next) {
      case u'%': out.push_back(u'%'); break;
      case u'n': out += u"\r\n"; break;
      case u'r': out.push_back(u'\r'); break;
      case u't': out.push_back(u'\t'); break;
      case u' ': case u'.': case u'!': out.push_back(next); break;
      default: out.push_back(u'%'); out.push_back(next); break;  // no escape: kept as text
    }
    ++i;
  }
  if (format.max_width != 0 && format.max_width != 0xFF) return Wrap(out, format.max_width);
  return out;
}

}  // namespace win32::detail
