// The resources of a target image, read from its resource section (.rsrc) as the platform's
// loader walks it: type, name and language directories down to each resource's bytes.
#pragma once

#include <string>
#include <vector>

#include "kernel/resources.h"

namespace ferro::pe {

// Throws std::runtime_error naming what is malformed or not supported (named entries).
std::vector<kernel::ResourceEntry> ReadImageResources(const std::string& path);

}  // namespace ferro::pe
