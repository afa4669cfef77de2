/*
 * Tells whether the locale takes UTF-8 and rewrites text in ASCII for when it does not. The two
 * parts share no state, so the caller joins them. ToAscii walks the bytes once, spelling out what
 * the table holds and putting a question mark for other characters outside ASCII.
 */
#include "report/text_encoding.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace ferro::sim {
namespace {

struct Spelling {
  const char* utf8;
  const char* ascii;
};
constexpr Spelling kSpellings[] = {
    {"→", "->"}, {"←", "<-"}, {"✗", "x"},  {"×", "x"},  {"…", "..."}, {"≤", "<="}, {"≥", ">="},
    {"─", "-"},  {"│", "|"},  {"┌", "+"},  {"┐", "+"},  {"└", "+"},   {"┘", "+"},  {"═", "="},
    {"║", "|"},  {"╔", "+"},  {"╗", "+"},  {"╚", "+"},  {"╝", "+"},   {"“", "\""}, {"”", "\""},
    {"‘", "'"},  {"’", "'"},  {"–", "-"},  {"—", "-"},
};

// The length of the UTF-8 sequence a lead byte starts (1 for a stray continuation byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool ContainsUtf8(std::string value) {
  // The cast keeps tolower defined for bytes above 0x7F.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("utf-8") != std::string::npos || value.find("utf8") != std::string::npos;
}

}  // namespace

bool LocaleIsUtf8(const EnvironmentLookup& lookup) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::optional<std::string> value = lookup(name);
    // The first non-empty value settles it, even against UTF-8: LC_ALL=C with LANG=en_US.UTF-8
    // gives false.
    if (value && !value->empty()) return ContainsUtf8(*value);
  }
  return false;
}

bool LocaleIsUtf8() {
  return LocaleIsUtf8([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

std::string ToAscii(const std::string& text) {
  std::string out;
  // Room for the whole result: no spelling is longer than the UTF-8 bytes it replaces.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    const Spelling* spelling = nullptr;
    for (const Spelling& candidate : kSpellings) {
      // The comparison stops at the end of the text, so a sequence cut short there matches nothing
      // and becomes a question mark.
      if (text.compare(i, std::strlen(candidate.utf8), candidate.utf8) == 0) spelling = &candidate;
    }
    if (spelling) {
      out += spelling->ascii;
      i += std::strlen(spelling->utf8);
      continue;
    }
    out += '?';
    std::size_t length = SequenceLength(byte);
    // Only continuation bytes belong to the sequence: a broken one is one '?' per lead byte.
    std::size_t used = 1;
    // Bytes E2 86 41 give "?A": the loop stops at 41, which the next round copies as it is.
    while (used < length && i + used < text.size() &&
           (static_cast<unsigned char>(text[i + used]) & 0xC0) == 0x80) {
      ++used;
    }
    i += used;
  }
  return out;
}

}  // namespace ferro::sim
