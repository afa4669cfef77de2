// The kernel's printf-style formatting, one engine for the narrow form (DbgPrint) and the 16-bit
// wide form (RtlWideSprintf, RtlWideSnprintf), also used by the platform's other formatters.
#pragma once

#include <cstdarg>
#include <string>

namespace kernel::detail {

// Conversions: d i u x X o c C s S p Z %; flags - 0 + space #; a width and a precision (numbers
// or *); length modifiers hh h l ll I64 w. In the wide form %s is a wide string and %S a narrow
// one; in the narrow form the other way round, and %ws and %wZ (a UNICODE_STRING) are wide too.
// A wide string printed narrow keeps its ASCII and shows anything else as '?', as the platform's
// conversion to the ANSI code page does for characters it cannot map.
std::string FormatNarrow(const char* format, va_list args);
std::u16string FormatWide(const char16_t* format, va_list args);

}  // namespace kernel::detail
