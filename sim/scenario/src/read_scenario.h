// Reading the whole document into the model: the top-level keys and what they hold. The
// checks across parts (positions, bus numbers, slots, what events refer to) come after.
#pragma once

#include <vector>

#include "problems.h"
#include "scenario/model.h"
#include "yaml_tree.h"

namespace ferro::scenario {

// `event_indices` as ReadEvents gives them.
Scenario ReadScenario(Problems& problems, const YamlNode& document,
                      std::vector<std::size_t>& event_indices);

}  // namespace ferro::scenario
