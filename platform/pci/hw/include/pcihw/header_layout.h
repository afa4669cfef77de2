// Turns a function's description into its configuration space: which registers exist for its
// header type, their power-on values, and which bits are writable or cleared by writing one.
#pragma once

#include <optional>
#include <string>

#include "pcihw/config_space.h"
#include "pcihw/spec.h"

namespace pcihw {

// The header type a function gets: the one given, else 1 for a bridge and 0 otherwise.
uint8_t header_type_of(const FunctionSpec& spec);

// The first thing wrong with a device (recursively behind its bridges), naming the field:
// "function 2: bars[1]: size 0x30 is not a power of two". None when it can be built.
std::optional<std::string> find_problem(const DeviceSpec& device);

// The configuration space of a valid function; `multifunction` sets Header Type bit 7.
ConfigSpace build_config_space(const FunctionSpec& spec, bool multifunction);

}  // namespace pcihw
