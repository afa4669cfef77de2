#include "kernel/message_text.h"

namespace kernel {
namespace {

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

std::u16string ExpandMessage(std::u16string_view text, const MessageExpansion& expansion) {
  std::u16string out;
  const bool drop_breaks = expansion.max_width != 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (drop_breaks && c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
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
      // %1 .. %99: at most two digits, the next digit is text again ("%123" is %12 and "3").
      size_t end = i + 2;
      unsigned number = next - u'0';
      if (end < text.size() && IsDigit(text[end])) number = number * 10 + (text[end++] - u'0');
      // An optional "!printf format!" follows; an unclosed one stays as text.
      std::u16string_view format = u"s";
      if (end < text.size() && text[end] == u'!') {
        const size_t close = text.find(u'!', end + 1);
        if (close != std::u16string_view::npos) {
          format = text.substr(end + 1, close - end - 1);
          end = close + 1;
        }
      }
      std::optional<std::u16string> inserted;
      if (number >= 1 && expansion.insert) inserted = expansion.insert(number, format);
      if (inserted) {
        out += *inserted;
      } else {
        out.append(text.substr(i, end - i));  // left as it stands
      }
      i = end - 1;
      continue;
    }
    switch (next) {
      case u'%': out.push_back(u'%'); break;
      case u'n': out += u"\r\n"; break;
      case u'r': out.push_back(u'\r'); break;
      case u't': out.push_back(u'\t'); break;
      case u'b': out.push_back(u' '); break;
      case u' ': case u'.': case u'!': out.push_back(next); break;
      default: out.push_back(u'%'); out.push_back(next); break;  // not an escape: kept as text
    }
    ++i;
  }
  if (expansion.max_width != 0 && expansion.max_width != 0xFF) {
    return Wrap(out, expansion.max_width);
  }
  return out;
}

}  // namespace kernel
