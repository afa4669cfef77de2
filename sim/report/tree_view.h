// The device tree as a step leaves it: every device object in a node's stack with the node's
// name, and ferrofilt's child filters. A step keeps only what changed against the view before
// it: the objects placed or gone, and the filters classified. Reading the tree again reads only
// the nodes the kernel stamped as changed since the view before; every other node's stack is
// the earlier view's, shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"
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

// One node's stack as it was read.
struct NodeObjects {
  std::string node;                      // its description
  std::vector<ObjectPlace> objects;      // from the bottom up, each with the node's name
  std::vector<PDEVICE_OBJECT> filters;   // its levels of ferrofilt, from the bottom up
  bool operator==(const NodeObjects& other) const;
};

struct TreeNode {
  kernel::pnp::NodeStamp stamp;
  std::shared_ptr<const NodeObjects> stack;
};

// Every live node in tree order, each with its stack as last read.
struct TreeView {
  std::vector<TreeNode> nodes;
};

struct TreeStep {
  TreeView tree;
  ObjectChanges objects;  // placed and gone since the view before
};

// The live tree now, each node's stack read again only if the node changed since `before`, and
// the objects placed and gone since then.
TreeStep TreeSince(const TreeView& before);

// ferrofilt's child filters of the tree, in tree order, as their extensions are now (the driver
// changes them without the tree knowing, so they are read each time).
std::vector<ChildFilterView> ChildFilters(const TreeView& tree);

// The objects placed in a stack since `before` (new, or in another node now) in the order of
// `after`, and those gone. Each object is in one stack (a walk of the tree lists it once).
ObjectChanges ObjectChangesBetween(const std::vector<ObjectPlace>& before,
                                   const std::vector<ObjectPlace>& after);

}  // namespace ferro::sim
