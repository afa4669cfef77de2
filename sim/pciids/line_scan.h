// Finding the lines of a text that matter without a step per line: pci.ids is tens of thousands
// of lines, most of them a device's or a subsystem's under one or two tabs, and a reader wants
// the lines under no tab (the sections), or every line of one vendor's block.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include <emmintrin.h>

namespace ferro::sim::line_scan {

// The lines a scan finds.
enum class Lines {
  kAll,         // every line
  kUnderNoTab,  // the lines whose first byte is not a tab
};

// Every scan here calls `visit(start)`, in order, for each line of its kind that begins after an
// end of line at `from` or later and begins before `stop`, while `visit` returns true; it returns
// the start of the line `visit` returned false for, or `stop`. A line that begins at `from`
// itself is not visited: the caller has read it.

// A character search per line.
template <Lines kLines, typename Visit>
std::size_t EachLinePlain(std::string_view text, std::size_t from, std::size_t stop, Visit& visit) {
  const char* data = text.data();
  std::size_t at = from;
  while (at + 1 < stop) {
    const void* end = std::memchr(data + at, '\n', stop - 1 - at);
    if (end == nullptr) break;
    const std::size_t start = static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
    if ((kLines == Lines::kAll || data[start] != '\t') && !visit(start)) return start;
    at = start;
  }
  return stop;
}

// The ends of line among the 16 bytes at `at` that begin a line of the kind: 0xff in each such
// byte. For the lines under no tab, a second load shifted to each line's first byte.
template <Lines kLines>
__attribute__((target("sse2"), always_inline)) inline __m128i EndsBefore(const char* at) {
  const __m128i ends = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), _mm_set1_epi8('\n'));
  if constexpr (kLines == Lines::kAll) {
    return ends;
  } else {
    const __m128i tabs = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), _mm_set1_epi8('\t'));
    return _mm_andnot_si128(tabs, ends);
  }
}

constexpr std::size_t kThrough = static_cast<std::size_t>(-1);

// Visits the lines that the bits of `low` (the 32 bytes at `at`) and `high` (the 32 after them)
// mark the ends of line before; the start `visit` stopped at, or kThrough.
template <typename Visit>
[[gnu::always_inline]] inline std::size_t VisitMarked(std::size_t at, unsigned low, unsigned high, Visit& visit) {
  for (; low != 0; low &= low - 1) {
    const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(low)) + 1;
    if (!visit(start)) return start;
  }
  for (; high != 0; high &= high - 1) {
    const std::size_t start = at + 33 + static_cast<std::size_t>(__builtin_ctz(high));
    if (!visit(start)) return start;
  }
  return kThrough;
}

// The same, out of the scan's loop: where lines are few, the loop then keeps its constants in
// registers.
template <typename Visit>
[[gnu::noinline, gnu::flatten]] std::size_t VisitMarkedApart(std::size_t at, unsigned low, unsigned high, Visit& visit) {
  return VisitMarked(at, low, high, visit);
}

// Sixty-four bytes a step, the lines found read from the step's four masks. Where few lines are
// wanted (under no tab: a few hundred bytes apart), a step first tests its masks together. The
// last bytes, where a step would read past `stop`, go to the plain scan.
template <Lines kLines, typename Visit>
__attribute__((target("sse2"))) std::size_t EachLineSse2(std::string_view text, std::size_t from, std::size_t stop,
                                                         Visit& visit) {
  const char* data = text.data();
  std::size_t at = from;
  // A step reads the 65 bytes at `at` and finds lines that begin up to at + 64.
  if (stop >= 65 && from <= stop - 65) {
    const char* step = data + from;
    const char* const last = data + (stop - 65);
    for (; step <= last; step += 64) {
      const __m128i found0 = EndsBefore<kLines>(step);
      const __m128i found1 = EndsBefore<kLines>(step + 16);
      const __m128i found2 = EndsBefore<kLines>(step + 32);
      const __m128i found3 = EndsBefore<kLines>(step + 48);
      if constexpr (kLines == Lines::kUnderNoTab) {
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(found0, found1), _mm_or_si128(found2, found3))) == 0) {
          continue;
        }
      }
      const unsigned low = static_cast<unsigned>(_mm_movemask_epi8(found0)) |
                           static_cast<unsigned>(_mm_movemask_epi8(found1)) << 16;
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(found2)) |
                            static_cast<unsigned>(_mm_movemask_epi8(found3)) << 16;
      const std::size_t base = static_cast<std::size_t>(step - data);
      std::size_t stopped;
      if constexpr (kLines == Lines::kAll) {
        stopped = VisitMarked(base, low, high, visit);
      } else {
        stopped = VisitMarkedApart(base, low, high, visit);
      }
      if (stopped != kThrough) return stopped;
    }
    at = static_cast<std::size_t>(step - data);
  }
  return EachLinePlain<kLines>(text, at, stop, visit);
}

// SSE2 where the processor has it, the plain scan where it does not.
template <Lines kLines, typename Visit>
std::size_t EachLine(std::string_view text, std::size_t from, std::size_t stop, Visit& visit) {
  static const bool sse2 = __builtin_cpu_supports("sse2");
  return sse2 ? EachLineSse2<kLines>(text, from, stop, visit) : EachLinePlain<kLines>(text, from, stop, visit);
}

}  // namespace ferro::sim::line_scan
