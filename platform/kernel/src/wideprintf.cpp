// The formatting engine behind DbgPrint and the wide sprintf routines.
#include <cstdint>
#include <string>
#include <type_traits>

#include "ex_format.h"
#include "kapi/ex.h"

namespace kernel::detail {
namespace {

// Expands printf-style formats into a string, with one template serving both narrow and 16-bit
// text. Run copies literal characters and, at a '%', has ParseSpec fill a Spec and Convert fetch
// the argument, whose text goes through Pad into the shared output; numbers pass through Digits
// first. ParseSpec and Convert draw from the same argument list, so arguments must be fetched in
// format order, a '*' width or precision before the value. The exported routines at the end format
// the whole text first and then copy it to the caller's buffer.
struct Spec {
  bool left = false, zero = false, plus = false, space = false, alternate = false;
  int width = 0;
  int precision = -1;
  enum class Length { Default, Char, Short, Long, LongLong, Wide } length = Length::Default;
};

template <typename CharT>
class Engine {
 public:
  using String = std::basic_string<CharT>;
  static constexpr bool kWide = std::is_same_v<CharT, char16_t>;

  // Works on a copy of the list, so the caller's own va_list is not advanced and the caller still
  // ends it.
  Engine(const CharT* format, va_list args) : format_(format) { va_copy(args_, args); }
  ~Engine() { va_end(args_); }

  // Good for one call per engine: it uses up the arguments and moves the output away.
  String Run() {
    for (const CharT* p = format_; *p != 0; ++p) {
      if (*p != '%') {
        out_ += *p;
        continue;
      }
      const CharT* start = p;
      Spec spec;
      p = ParseSpec(p + 1, spec);
      // Tested before Convert because the loop's ++p would step past the terminator; an unfinished
      // "%-5" is copied out the same way.
      if (*p == 0) {  // a lone '%' at the end stands as written
        out_.append(start, p);
        break;
      }
      if (!Convert(*p, spec)) out_.append(start, p + 1);  // unknown: written as it stands
    }
    return std::move(out_);
  }

 private:
  // Returns the position of the conversion character, or of the terminator if the format ends
  // early.
  const CharT* ParseSpec(const CharT* p, Spec& spec) {
    // A '0' counts as a flag before the width starts: "%08x" gives zero fill and width 8, while in
    // "%10d" the loop stops at '1' and the 0 belongs to the width.
    for (;; ++p) {
      if (*p == '-') spec.left = true;
      else if (*p == '0') spec.zero = true;
      else if (*p == '+') spec.plus = true;
      else if (*p == ' ') spec.space = true;
      else if (*p == '#') spec.alternate = true;
      else break;
    }
    if (*p == '*') {
      spec.width = va_arg(args_, int);
      if (spec.width < 0) {
        spec.left = true;
        spec.width = -spec.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec.width = spec.width * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      spec.precision = 0;
      if (*p == '*') {
        // A negative precision taken from the arguments stays negative, which later tests treat as
        // no precision given.
        spec.precision = va_arg(args_, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec.precision = spec.precision * 10 + (*p++ - '0');
      }
    }
    using L = Spec::Length;
    if (*p == 'h') {
      spec.length = (p[1] == 'h') ? (++p, L::Char) : L::Short;
      ++p;
    } else if (*p == 'l') {
      spec.length = (p[1] == 'l') ? (++p, L::LongLong) : L::Long;
      ++p;
    } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
      spec.length = L::LongLong;
      p += 3;
    } else if (*p == 'w') {
      spec.length = L::Wide;
      ++p;
    }
    return p;
  }

  bool Convert(CharT conversion, const Spec& spec) {
    switch (conversion) {
      case '%': out_ += CharT('%'); return true;
      case 'd': case 'i': Signed(spec); return true;
      case 'u': Unsigned(spec, 10, false); return true;
      case 'x': Unsigned(spec, 16, false); return true;
      case 'X': Unsigned(spec, 16, true); return true;
      case 'o': Unsigned(spec, 8, false); return true;
      case 'p': {
        // A fresh Spec replaces the parsed one, so flags and width in the format have no effect:
        // 0x1F prints as 0000001F.
        Spec pointer;
        pointer.zero = true;
        pointer.width = 8;
        Digits(reinterpret_cast<uintptr_t>(va_arg(args_, void*)), 16, true, pointer, "");
        return true;
      }
      case 'c': case 'C': {
        // The wide engine takes 'c' as wide and 'C' as narrow, the narrow engine the reverse; a
        // 'w' forces wide in both.
        const bool wide_char = (conversion == 'C') != kWide || spec.length == Spec::Length::Wide;
        const int value = va_arg(args_, int);
        String text(1, wide_char ? Narrowed(char16_t(value)) : CharT(static_cast<unsigned char>(value)));
        Pad(text, spec);
        return true;
      }
      case 's': case 'S': {
        // In the wide form %s is wide, %S narrow; in the narrow form the other way round; an 'h'
        // makes it narrow and an 'l' or 'w' wide in both.
        bool wide_string = (conversion == 's') == kWide;
        if (spec.length == Spec::Length::Short) wide_string = false;
        if (spec.length == Spec::Length::Long || spec.length == Spec::Length::Wide) wide_string = true;
        // The string is converted up to its terminator before the precision is applied, so it must
        // be terminated even under "%.3s".
        String text = wide_string ? FromWide(va_arg(args_, const char16_t*), -1)
                                  : FromNarrow(va_arg(args_, const char*));
        if (spec.precision >= 0 && text.size() > std::size_t(spec.precision)) text.resize(spec.precision);
        Pad(text, spec);
        return true;
      }
      case 'Z': {
        // %wZ: a counted UNICODE_STRING.
        const auto* string = va_arg(args_, const UNICODE_STRING*);
        // Length is in bytes, so 8 means four units. A null structure and a null Buffer both print
        // "(null)".
        String text = string ? FromWide(string->Buffer, string->Length / 2) : Null();
        Pad(text, spec);
        return true;
      }
      default: return false;
    }
  }

  void Signed(const Spec& spec) {
    long long value = 0;
    switch (spec.length) {
      case Spec::Length::LongLong: value = va_arg(args_, long long); break;
      case Spec::Length::Long: value = va_arg(args_, long); break;
      // Variadic calls promote short and char to int, so an int is fetched and then cut down:
      // 65535 under "%hd" prints -1.
      case Spec::Length::Short: value = static_cast<short>(va_arg(args_, int)); break;
      case Spec::Length::Char: value = static_cast<signed char>(va_arg(args_, int)); break;
      default: value = va_arg(args_, int); break;
    }
    const char* sign = value < 0 ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    // Negating in unsigned arithmetic keeps the most negative long long from overflowing.
    const unsigned long long magnitude =
        value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    Digits(magnitude, 10, false, spec, sign);
  }

  void Unsigned(const Spec& spec, unsigned base, bool upper) {
    unsigned long long value = 0;
    switch (spec.length) {
      case Spec::Length::LongLong: value = va_arg(args_, unsigned long long); break;
      case Spec::Length::Long: value = va_arg(args_, unsigned long); break;
      case Spec::Length::Short: value = static_cast<unsigned short>(va_arg(args_, unsigned)); break;
      case Spec::Length::Char: value = static_cast<unsigned char>(va_arg(args_, unsigned)); break;
      default: value = va_arg(args_, unsigned); break;
    }
    const char* prefix = "";
    // Zero gets no prefix: "%#x" prints 255 as 0xff but 0 as 0.
    if (spec.alternate && value != 0) prefix = base == 16 ? (upper ? "0X" : "0x") : base == 8 ? "0" : "";
    Digits(value, base, upper, spec, prefix);
  }

  // Digits of a number with its sign or prefix, then padded: with zeros between the prefix and
  // the digits under the '0' flag (unless left-aligned or given a precision), else with spaces.
  void Digits(unsigned long long value, unsigned base, bool upper, const Spec& spec,
              const char* prefix) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    String body;
    // Remainders come lowest digit first, hence the insertion at the front: 26 in base 16 yields
    // 'a', then '1' before it. Testing at the end gives zero its one digit.
    do {
      body.insert(body.begin(), CharT(digits[value % base]));
      value /= base;
    } while (value != 0);
    if (spec.precision == 0 && body == String(1, CharT('0'))) body.clear();
    // Precision is a minimum digit count that leaves out the sign: -42 under "%.5d" becomes
    // -00042.
    if (spec.precision > 0 && body.size() < std::size_t(spec.precision)) {
      body.insert(0, spec.precision - body.size(), CharT('0'));
    }
    String head = FromNarrow(prefix);
    const std::size_t length = head.size() + body.size();
    // For -42 under "%06d", head and body take 3 places, so three zeros go in and the result is
    // -00042.
    if (spec.zero && !spec.left && spec.precision < 0 && length < std::size_t(spec.width)) {
      body.insert(0, spec.width - length, CharT('0'));
    }
    Pad(head + body, spec);
  }

  void Pad(const String& text, const Spec& spec) {
    // Comparing before subtracting avoids unsigned wraparound; text longer than the width is
    // written whole.
    const std::size_t fill = text.size() < std::size_t(spec.width) ? spec.width - text.size() : 0;
    if (!spec.left) out_.append(fill, CharT(' '));
    out_ += text;
    if (spec.left) out_.append(fill, CharT(' '));
  }

  static String Null() { return FromNarrow("(null)"); }

  static CharT Narrowed(char16_t unit) {
    if constexpr (kWide) return unit;
    else return unit < 0x80 ? static_cast<char>(unit) : '?';
  }

  static String FromNarrow(const char* text) {
    if (text == nullptr) return Null();
    String result;
    // Going through unsigned char stops sign extension: byte 0xE9 becomes unit 0x00E9, not 0xFFE9.
    for (; *text != 0; ++text) result += CharT(static_cast<unsigned char>(*text));
    return result;
  }

  // `count` units, or up to the terminator when negative.
  static String FromWide(const char16_t* text, int count) {
    if (text == nullptr) return Null();
    String result;
    // With a count, zero units are copied like others.
    for (int i = 0; count < 0 ? text[i] != 0 : i < count; ++i) result += Narrowed(text[i]);
    return result;
  }

  // Borrowed: the format must outlive Run.
  const CharT* format_;
  va_list args_;
  String out_;
};

}  // namespace

std::string FormatNarrow(const char* format, va_list args) {
  return Engine<char>(format, args).Run();
}

std::u16string FormatWide(const char16_t* format, va_list args) {
  return Engine<char16_t>(format, args).Run();
}

}  // namespace kernel::detail

extern "C" {

// Buffer needs room for the text plus one terminating unit, as no size is passed.
int RtlWideSprintf(WCHAR* Buffer, const WCHAR* Format, ...) {
  va_list args;
  va_start(args, Format);
  const std::u16string text = kernel::detail::FormatWide(Format, args);
  va_end(args);
  // copy writes no terminator, so the next line adds it.
  text.copy(Buffer, text.size());
  Buffer[text.size()] = 0;
  return static_cast<int>(text.size());
}

// As the platform's: with room, the text and its terminator, and the count; exactly filling the
// buffer, the text without a terminator, and the count; longer, the first Count units and -1.
int RtlWideSnprintf(WCHAR* Buffer, SIZE_T Count, const WCHAR* Format, ...) {
  va_list args;
  va_start(args, Format);
  const std::u16string text = kernel::detail::FormatWide(Format, args);
  va_end(args);
  // With Count 4, "abc" is stored terminated and returns 3, "abcd" is stored unterminated and
  // returns 4, and "abcde" stores "abcd" and returns -1.
  const std::size_t stored = std::min<std::size_t>(text.size(), Count);
  text.copy(Buffer, stored);
  if (text.size() < Count) Buffer[text.size()] = 0;
  return text.size() <= Count ? static_cast<int>(text.size()) : -1;
}

}  // extern "C"
