// Compares the layout our kernel API headers give the structures of kernel_fields.def with the
// one an independent set of headers gives them (the numbers independent_values.c was compiled
// into, read from the file named on the command line). Prints one line per difference, and the
// known differences with the reason they are accepted; fails on any other.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "acpiapi/acpi.h"
#include "kapi/kernel.h"
#include "pciapi/pci.h"

namespace {

struct Entry {
  std::string what;  // "IRP size", "IRP.IoStatus offset", ...
  uint32_t ours;
};

std::vector<Entry> OurLayout() {
  std::vector<Entry> entries;
#define LAYOUT_STRUCT(type) entries.push_back({#type " size", sizeof(type)});
#define LAYOUT_FIELD(type, member)                                              \
  entries.push_back({#type "." #member " offset", offsetof(type, member)});     \
  entries.push_back({#type "." #member " size", sizeof(((type *)0)->member)});
#include "kernel_fields.def"
  return entries;
}

// Differences that are not faults of ours, each with the reason.
struct Accepted {
  const char *what;
  const char *why;
};
constexpr Accepted kAccepted[] = {
    {"PCI_BUS_INTERFACE_STANDARD size",
     "the independent headers declare a member that later versions of the interface added after "
     "LineToPin; on the 32-bit platform of this era the interface ends there, at 32 bytes"},
};

const char *AcceptedReason(const std::string &what) {
  for (const auto &accepted : kAccepted) {
    if (what == accepted.what) return accepted.why;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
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
  const std::vector<Entry> ours = OurLayout();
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
    const char *reason = AcceptedReason(ours[i].what);
    std::printf("%s %s: ours %u, independent %u%s%s\n", reason ? "accepted" : "DIFFERENT",
                ours[i].what.c_str(), ours[i].ours, theirs, reason ? " — " : "",
                reason ? reason : "");
    if (reason == nullptr) ++faults;
  }
  std::printf("%zu sizes and offsets compared, %d different\n", ours.size(), faults);
  return faults == 0 ? 0 : 1;
}
