// The checks that look across a read scenario: positions on each bus, bus numbers, slots, and
// what the events refer to. Each reports against the fields involved.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "problems.h"
#include "scenario/model.h"

namespace ferro::scenario {

// Returns the numbers of the slots that hold a function at boot.
std::set<std::uint32_t> CheckMachine(Problems& problems, const Scenario& scenario);

// `indices` gives each event's place in the file's list (see ReadEvents).
void CheckEvents(Problems& problems, const Scenario& scenario, const std::set<std::uint32_t>& occupied,
                 const std::vector<std::size_t>& indices);

}  // namespace ferro::scenario
