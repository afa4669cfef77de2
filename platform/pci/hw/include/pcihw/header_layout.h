// Turns a function's description into its configuration space: which registers exist for its
// header type, their power-on values, and which bits are writable or cleared by writing one.
#pragma once

#include <optional>
#include <string>

#include "pcihw/config_space.h"
#include "pcihw/spec.h"

namespace pcihw {

// The header type a function gets: the one given, else 1 for a bridge and 0 otherwise; a raw
// function's is bits 0-6 of its Header Type byte, whatever they hold.
uint8_t header_type_of(const FunctionSpec& spec);
// Whether the function is a bridge with a secondary segment (header type 1 or 2).
bool is_bridge_header(const FunctionSpec& spec);

// The first thing wrong with a device (recursively behind its bridges), naming the field:
// "function 2: bars[1]: size 0x30 is not a power of two". None when it can be built.
std::optional<std::string> find_problem(const DeviceSpec& device);

// The configuration space of a valid function; `multifunction` sets Header Type bit 7.
ConfigSpace build_config_space(const FunctionSpec& spec, bool multifunction);

}  // namespace pcihw
