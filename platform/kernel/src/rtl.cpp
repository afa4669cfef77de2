// Run-time library string and memory routines.
#include "kapi/ex.h"

namespace {

// Upper case as the platform's case-insensitive comparison sees it, for the characters that
// device and driver names use: ASCII and the Latin-1 letters.
char16_t Upcase(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - (u'a' - u'A');
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  return c;
}

}  // namespace

extern "C" {

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    return;
  }
  SIZE_T units = 0;
  while (SourceString[units] != 0) ++units;
  // The platform caps a counted string just below 64 KiB.
  if (units * 2 > 0xFFFC) units = 0xFFFC / 2;
  DestinationString->Length = static_cast<USHORT>(units * 2);
  DestinationString->MaximumLength = static_cast<USHORT>(units * 2 + 2);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive) {
  if (String1->Length != String2->Length) return FALSE;
  const USHORT units = String1->Length / 2;
  for (USHORT i = 0; i < units; ++i) {
    char16_t a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      a = Upcase(a);
      b = Upcase(b);
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length) {
  const auto* a = static_cast<const unsigned char*>(Source1);
  const auto* b = static_cast<const unsigned char*>(Source2);
  SIZE_T same = 0;
  while (same < Length && a[same] == b[same]) ++same;
  return same;
}

}  // extern "C"
