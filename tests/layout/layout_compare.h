// The comparison of one list of structure layouts, ours against an independent set of headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace layout {

struct Entry {
  std::string what;  // "IRP size", "IRP.IoStatus offset", ...
  uint32_t ours;
};

// A difference that is not a fault of ours, with the reason.
struct Accepted {
  const char *what;
  const char *why;
};

// Our entries, in the order of the list the independent side was compiled from.
#define LAYOUT_STRUCT(type) entries.push_back({#type " size", sizeof(type)});
#define LAYOUT_FIELD(type, member)                                          \
  entries.push_back({#type "." #member " offset", offsetof(type, member)}); \
  entries.push_back({#type "." #member " size", sizeof(((type *)0)->member)});

// argv[1] names the file of the independent side's numbers.
int Compare(int argc, char **argv, const std::vector<Entry> &ours,
            std::span<const Accepted> accepted);

}  // namespace layout
