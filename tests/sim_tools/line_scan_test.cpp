// The scans that find the lines of pci.ids that matter: the vector scan and the plain one find
// the same lines as a byte-by-byte reading, wherever the lines fall against the 16- and 64-byte
// steps, at the ends of a range and of the text, and stop where their visitor says.
#include "pciids/line_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ferro::sim::testing {
namespace {

using line_scan::Lines;

// The lines of the kind that begin after an end of line at `from` or later and before `stop`,
// read a byte at a time.
std::vector<std::size_t> ByBytes(std::string_view text, std::size_t from, std::size_t stop, Lines lines) {
  std::vector<std::size_t> starts;
  for (std::size_t end = from; end + 1 < stop; ++end) {
    if (text[end] == '\n' && (lines == Lines::kAll || text[end + 1] != '\t')) starts.push_back(end + 1);
  }
  return starts;
}

// What a scan visits, the visitor stopping at the line `stop_at` lines after the first (none
// when it is as many as there are), and what the scan returns.
struct Visited {
  std::vector<std::size_t> starts;
  std::size_t returned;
  bool operator==(const Visited&) const = default;
};

template <Lines kLines>
Visited Scan(bool sse2, std::string_view text, std::size_t from, std::size_t stop, std::size_t stop_at) {
  Visited visited;
  auto visit = [&](std::size_t start) {
    visited.starts.push_back(start);
    return visited.starts.size() <= stop_at;
  };
  visited.returned = sse2 ? line_scan::EachLineSse2<kLines>(text, from, stop, visit)
                          : line_scan::EachLinePlain<kLines>(text, from, stop, visit);
  return visited;
}

// What a scan that stops at the line `stop_at` lines after the first should visit and return.
Visited Expected(std::vector<std::size_t> starts, std::size_t stop, std::size_t stop_at) {
  if (stop_at >= starts.size()) return {starts, stop};
  starts.resize(stop_at + 1);
  return {starts, starts.back()};
}

// Both scans, both kinds of line, over the whole text and over ranges that begin and end near
// its ends and near the steps' edges, going through and stopping at the first, a middle and the
// last line found. The text is copied into room of its size alone, so that a scan that reads
// past its end is caught by the address sanitizer.
void ExpectSameLines(const std::string& original, const std::string& what) {
  const std::unique_ptr<char[]> room(new char[original.size()]);
  std::copy(original.begin(), original.end(), room.get());
  const std::string_view text(room.get(), original.size());
  std::vector<std::pair<std::size_t, std::size_t>> ranges = {{0, text.size()}};
  for (std::size_t cut : {1, 2, 3, 15, 16, 17, 63, 64, 65, 66, 67}) {
    if (cut <= text.size()) ranges.push_back({0, text.size() - cut});
    if (cut < text.size()) ranges.push_back({cut, text.size()});
    if (2 * cut < text.size()) ranges.push_back({cut, text.size() - cut});
  }
  std::vector<bool> kinds = {false};
  if (__builtin_cpu_supports("sse2")) kinds.push_back(true);
  for (auto [from, stop] : ranges) {
    const std::vector<std::size_t> all = ByBytes(text, from, stop, Lines::kAll);
    const std::vector<std::size_t> under_no_tab = ByBytes(text, from, stop, Lines::kUnderNoTab);
    for (std::size_t stop_at : {std::size_t{0}, all.size() / 2, all.size() - 1, all.size()}) {
      for (bool sse2 : kinds) {
        const std::string where = what + ", " + (sse2 ? "SSE2" : "plain") + " from " + std::to_string(from) +
                                  " to " + std::to_string(stop) + ", stopping at line " + std::to_string(stop_at);
        EXPECT_EQ(Scan<Lines::kAll>(sse2, text, from, stop, stop_at), Expected(all, stop, stop_at)) << where;
        EXPECT_EQ(Scan<Lines::kUnderNoTab>(sse2, text, from, stop, stop_at), Expected(under_no_tab, stop, stop_at))
            << where;
      }
    }
  }
}

TEST(LineScan, FindsTheLinesAByteByByteReadingFinds) {
  const std::string device = "\t1229  Fast Ethernet\n";
  const std::string subsystem = "\t\t8086 0001  Subsystem\n";
  const std::string texts[] = {
      "",
      "\n",
      "\t",
      "8086  Vendor",
      "\n\n\n\n",
      "\t\n\t\t\n\t\n",
      // An end of line as the last byte, and one a byte before it with a line of one byte.
      std::string(70, 'x') + "\n",
      std::string(70, 'x') + "\nA",
      std::string(70, 'x') + "\n\t",
      // Ends of line at the last byte of a 16- and a 64-byte step with a tab, or two, or none
      // just after it, in the next step.
      std::string(15, 'x') + "\n\tdevice\n" + std::string(40, 'y') + "\n\t\tsub\n" + std::string(30, 'z'),
      std::string(63, 'x') + "\n\t\tsub\n" + std::string(63, 'y') + "\nvendor\n" + std::string(63, 'z') + "\n\t",
      std::string(62, 'x') + "\n\t\t" + std::string(62, 'y') + "\n\tX" + std::string(70, 'z'),
      // Windows line ends, comments and blank lines between blocks.
      "8086  Vendor\r\n\t1229  Device\r\n\t\t8086 0001  Subsystem\r\n\r\n# comment\r\n10b7  Other\r\n" +
          std::string(80, '-') + "\r\n\t0001  Last",
      // Long runs of lines under one and two tabs with a line under none among them.
      "8086  Vendor\n" + device + subsystem + subsystem + device + subsystem + "\n# gap\n" + device + device +
          "9005  Next\n" + subsystem + device,
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    for (std::size_t shift = 0; shift < 70; ++shift) {
      ExpectSameLines(std::string(shift, '.') + texts[i], "text " + std::to_string(i) + " shifted " +
                                                             std::to_string(shift));
    }
  }
  // Texts of the few bytes that matter, in every arrangement a fixed seed gives.
  std::mt19937 random(12);
  const char bytes[] = {'\n', '\t', '\t', 'a', '#', '\r'};
  for (int round = 0; round < 400; ++round) {
    std::string text(random() % 300, ' ');
    for (char& c : text) c = bytes[random() % std::size(bytes)];
    ExpectSameLines(text, "random text " + std::to_string(round));
  }
}

TEST(LineScan, FindsTheSameLinesInTheSystemsList) {
  std::ifstream file("/usr/share/misc/pci.ids", std::ios::binary);
  if (!file) GTEST_SKIP() << "no /usr/share/misc/pci.ids";
  std::stringstream text;
  text << file.rdbuf();
  const std::string copy = text.str();
  const std::unique_ptr<char[]> room(new char[copy.size()]);
  std::copy(copy.begin(), copy.end(), room.get());
  const std::string_view list(room.get(), copy.size());
  const auto all = ByBytes(list, 0, list.size(), Lines::kAll);
  const auto under_no_tab = ByBytes(list, 0, list.size(), Lines::kUnderNoTab);
  ASSERT_GT(under_no_tab.size(), 1000u);
  for (bool sse2 : {false, true}) {
    if (sse2 && !__builtin_cpu_supports("sse2")) continue;
    EXPECT_EQ(Scan<Lines::kAll>(sse2, list, 0, list.size(), all.size()).starts, all) << sse2;
    EXPECT_EQ(Scan<Lines::kUnderNoTab>(sse2, list, 0, list.size(), all.size()).starts, under_no_tab) << sse2;
  }
}

}  // namespace
}  // namespace ferro::sim::testing
