// The wide string routines: lstr* and the printf-style formatters.
#include <algorithm>
#include <cstdarg>
#include <string>

#include "injected_faults.h"
#include "kernel/format.h"
#include "win32api/windows.h"

using win32::detail::CallFails;

namespace {

// Works on zero-terminated UTF-16 strings, counting code units rather than characters. The copying
// routines measure with this function and then write the text and its terminator, and the
// formatters build the whole text first and cut it to a fixed limit. Except in lstrcpynW, the
// caller has to provide a large enough buffer, since no size is passed.
size_t Length(LPCWSTR text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// The output limit of wsprintfW, as the platform documents it.
constexpr size_t kWsprintfLimit = 1024;

// `limit` includes the terminator and must be at least 1. With 1024, a text of 1500 units is cut
// to 1023 and 1023 is returned.
int StoreCut(LPWSTR out, const std::u16string& text, size_t limit) {
  const size_t stored = std::min(text.size(), limit - 1);
  text.copy(out, stored);
  out[stored] = 0;
  return static_cast<int>(stored);
}

}  // namespace

extern "C" {

LPWSTR lstrcatW(LPWSTR destination, LPCWSTR source) {
  if (CallFails("lstrcatW", __builtin_return_address(0))) return nullptr;
  if (destination == nullptr || source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t start = Length(destination);
  const size_t count = Length(source);
  // The extra unit is the source's terminator, which ends the joined string.
  std::copy(source, source + count + 1, destination + start);
  return destination;
}

LPWSTR lstrcpyW(LPWSTR destination, LPCWSTR source) {
  if (destination == nullptr || source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::copy(source, source + Length(source) + 1, destination);
  return destination;
}

LPWSTR lstrcpynW(LPWSTR destination, LPCWSTR source, int max_length) {
  if (destination == nullptr || source == nullptr || max_length <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // `max_length` counts the terminator: 4 turns "abcdef" into "abc", and 1 gives an empty string.
  // The check above keeps the subtraction from going negative before the cast.
  const size_t count = std::min(Length(source), static_cast<size_t>(max_length - 1));
  std::copy(source, source + count, destination);
  destination[count] = 0;
  return destination;
}

int lstrlenW(LPCWSTR text) { return text == nullptr ? 0 : static_cast<int>(Length(text)); }

// Compares code unit values, without locale or case rules, so "B" (0x42) sorts before "a" (0x61).
// A null string counts as empty.
int lstrcmpW(LPCWSTR first, LPCWSTR second) {
  const std::u16string_view a = first != nullptr ? first : u"";
  const std::u16string_view b = second != nullptr ? second : u"";
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int wvsprintfW(LPWSTR out, LPCWSTR format, va_list args) {
  if (out == nullptr || format == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return StoreCut(out, kernel::detail::FormatWide(format, args), kWsprintfLimit);
}

int wsprintfW(LPWSTR out, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  const int stored = wvsprintfW(out, format, args);
  va_end(args);
  return stored;
}

}  // extern "C"
