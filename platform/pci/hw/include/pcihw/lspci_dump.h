// The `lspci -xxx` text form of configuration spaces, which `lspci -F FILE` reads back.
#pragma once

#include <span>
#include <string>

#include "pcihw/types.h"

namespace pcihw {

// "BB:DD.F CCCC: VVVV:DDDD (rev RR)" then sixteen lines "00: xx xx ..." and a blank line, for
// each function that has a bus number, ordered by bus, device and function.
std::string format_lspci_dump(std::span<const FunctionInfo> functions);

}  // namespace pcihw
