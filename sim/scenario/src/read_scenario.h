// Reading the whole document into the model: the top-level keys and what they hold. The
// checks across parts (positions, bus numbers, slots, what events refer to) come after.
#pragma once

#include <vector>

#include <yaml-cpp/yaml.h>

#include "problems.h"
#include "scenario/model.h"

namespace ferro::scenario {

// `event_indices` as ReadEvents gives them.
Scenario ReadScenario(Problems& problems, const YAML::Node& document,
                      std::vector<std::size_t>& event_indices);

}  // namespace ferro::scenario
