// Reading the `events` list: each item a bare word or a one-key mapping.
#pragma once

#include <vector>

#include "problems.h"
#include "scenario/model.h"
#include "yaml_read.h"

namespace ferro::scenario {

// `indices` receives each event's place in the list, which differs from its place in the
// result once an item could not be read at all.
std::vector<Event> ReadEvents(Problems& problems, const Value& value, std::vector<std::size_t>& indices);

}  // namespace ferro::scenario
