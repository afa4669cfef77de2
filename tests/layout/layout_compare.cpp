// Compares the layout our API headers give a list of structures with the one an independent set
// of headers gives them (the numbers the independent side was compiled into, read from a file).
// Prints one line per difference, and the known differences with the reason they are accepted;
// fails on any other.
#include "layout_compare.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace layout {

int Compare(int argc, char **argv, const std::vector<Entry> &ours,
            std::span<const Accepted> accepted) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INDEPENDENT-LAYOUT-FILE\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
  // The section may be padded to its alignment with zeros after the last number.
  const std::size_t expected = ours.size() * sizeof(uint32_t);
  bool padded_with_zeros = bytes.size() >= expected && bytes.size() - expected < 64;
  for (std::size_t i = expected; padded_with_zeros && i < bytes.size(); ++i) {
    padded_with_zeros = bytes[i] == 0;
  }
  if (!padded_with_zeros) {
    std::fprintf(stderr, "%s: %zu bytes in %s, expected %zu numbers\n", argv[0], bytes.size(),
                 argv[1], ours.size());
    return 2;
  }
  int faults = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    uint32_t theirs = 0;
    std::memcpy(&theirs, bytes.data() + i * sizeof(uint32_t), sizeof theirs);  // little endian
    if (theirs == ours[i].ours) continue;
    const char *reason = nullptr;
    for (const auto &known : accepted) {
      if (ours[i].what == known.what) reason = known.why;
    }
    std::printf("%s %s: ours %u, independent %u%s%s\n", reason ? "accepted" : "DIFFERENT",
                ours[i].what.c_str(), ours[i].ours, theirs, reason ? " - " : "",
                reason ? reason : "");
    if (reason == nullptr) ++faults;
  }
  std::printf("%zu sizes and offsets compared, %d different\n", ours.size(), faults);
  return faults == 0 ? 0 : 1;
}

}  // namespace layout
