// The device tree as a step leaves it, read in one walk: every device object in a node's stack
// with the node's name, and ferrofilt's child filters. A step keeps only what changed against
// the walk before it: the objects placed or gone, and the filters classified.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/run_record.h"

namespace ferro::sim {

// A child filter as a step left it: what the timeline needs to show its classification.
struct ChildFilterView {
  uint32_t object = 0;        // its device object, which no other filter ever has
  std::string device;         // the node it sits in ("01:03.0")
  uint32_t device_flags = 0;  // DeviceFlags
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
};

struct TreeView {
  std::vector<ObjectPlace> objects;      // in tree order, each stack from the bottom up
  std::vector<ChildFilterView> filters;  // in tree order; left empty unless asked for
};

// The live tree now. `filters`: read ferrofilt's child filters too.
TreeView TreeNow(bool filters);

// The objects placed in a stack since `before` (new, or in another node now) in the order of
// `after`, and those gone. Each object is in one stack (a walk of the tree lists it once).
ObjectChanges ObjectChangesBetween(const std::vector<ObjectPlace>& before,
                                   const std::vector<ObjectPlace>& after);

}  // namespace ferro::sim
