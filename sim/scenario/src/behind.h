// Deep hierarchies written flat: a device in machine.devices may give `behind: NAME` instead of
// being nested in the `devices` of the bridge with `bridge.name: NAME`. This pass moves each into
// its bridge's `devices`, in the order listed, so that everything after reading sees one tree.
#pragma once

#include <vector>

#include "problems.h"
#include "scenario/model.h"

namespace ferro::scenario {

void PlaceBehindNamedBridges(Problems& problems, std::vector<Function>& devices);

}  // namespace ferro::scenario
