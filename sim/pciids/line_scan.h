// Finding the lines of a text that matter without a step per line: pci.ids is tens of thousands
// of lines, most of them a device's or a subsystem's under one or two tabs, and a reader wants
// either the lines under no tab (the sections) or the ones under exactly one (a vendor's
// devices).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <emmintrin.h>

namespace ferro::sim::line_scan {

// Every scan here calls `visit(start)`, in order, for each line that begins after an end of line
// at `from` or later, begins before `stop`, and has no tab at `kColumn` (0: its first byte, 1: its
// second; a line too short to have that byte has no tab there). A line that begins at `from`
// itself is not visited: the caller has read it.

// A character search per line.
template <std::size_t kColumn, typename Visit>
void EachLinePlain(std::string_view text, std::size_t from, std::size_t stop, Visit& visit) {
  const char* data = text.data();
  std::size_t at = from;
  while (at + 1 < stop) {
    const void* end = std::memchr(data + at, '\n', stop - 1 - at);
    if (end == nullptr) return;
    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
    if (start + kColumn >= text.size() || data[start + kColumn] != '\t') visit(start);
    at = start;
  }
}

// The ends of line among the 16 bytes at `at` whose next line has no tab at `kColumn`: 0xff in
// each such byte. Two loads, one of them shifted to the byte that must not be a tab.
template <std::size_t kColumn>
__attribute__((target("sse2"), always_inline)) inline __m128i EndsBeforeNoTab(const char* at) {
  const __m128i ends = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi8('\n'));
  const __m128i tabs =
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1 + kColumn)), _mm_set1_epi8('\t'));
  return _mm_andnot_si128(tabs, ends);
}

// Calls `visit` for the lines that the bits of `low` (the 32 bytes at `at`) and `high` (the 32
// after them) mark the ends of line before. Kept out of the scan's loop, which then holds its
// constants in registers.
template <typename Visit>
[[gnu::noinline]] void VisitMarked(std::size_t at, unsigned low, unsigned high, Visit& visit) {
  for (; low != 0; low &= low - 1) visit(at + static_cast<std::size_t>(__builtin_ctz(low)) + 1);
  for (; high != 0; high &= high - 1) visit(at + 33 + static_cast<std::size_t>(__builtin_ctz(high)));
}

// Sixty-four bytes a step: one test of their four masks together, and the lines found read from
// the same masks (the file has a line that matters every few hundred bytes, a vendor's block a
// device line every hundred or so). The last bytes, where a step would read past the text or
// find lines at `stop` or after, go to the plain scan.
template <std::size_t kColumn, typename Visit>
__attribute__((target("sse2"))) void EachLineSse2(std::string_view text, std::size_t from, std::size_t stop,
                                                  Visit& visit) {
  const char* data = text.data();
  std::size_t at = from;
  // A step reads the bytes up to at + 64 + kColumn, and the ends of line it finds, up to
  // at + 63, begin lines up to at + 64.
  if (text.size() > 65 + kColumn && stop > 65 && from <= std::min(text.size() - 1 - kColumn, stop - 1) - 64) {
    const char* step = data + from;
    const char* last = data + std::min(text.size() - 1 - kColumn, stop - 1) - 64;
    for (; step <= last; step += 64) {
      const __m128i found0 = EndsBeforeNoTab<kColumn>(step);
      const __m128i found1 = EndsBeforeNoTab<kColumn>(step + 16);
      const __m128i found2 = EndsBeforeNoTab<kColumn>(step + 32);
      const __m128i found3 = EndsBeforeNoTab<kColumn>(step + 48);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_or_si128(found0, found1), found2), found3)) == 0) continue;
      VisitMarked(static_cast<std::size_t>(step - data),
                  static_cast<unsigned>(_mm_movemask_epi8(found0)) |
                      static_cast<unsigned>(_mm_movemask_epi8(found1)) << 16,
                  static_cast<unsigned>(_mm_movemask_epi8(found2)) |
                      static_cast<unsigned>(_mm_movemask_epi8(found3)) << 16,
                  visit);
    }
    at = static_cast<std::size_t>(step - data);
  }
  EachLinePlain<kColumn>(text, at, stop, visit);
}

// SSE2 where the processor has it, the plain scan where it does not.
template <std::size_t kColumn, typename Visit>
void EachLine(std::string_view text, std::size_t from, std::size_t stop, Visit visit) {
  static const bool sse2 = __builtin_cpu_supports("sse2");
  if (sse2) {
    EachLineSse2<kColumn>(text, from, stop, visit);
  } else {
    EachLinePlain<kColumn>(text, from, stop, visit);
  }
}

}  // namespace ferro::sim::line_scan
