// `ferrosim resources MODULE`: a module's compiled resources, one block per resource.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferro::sim {

// Each resource as a heading line (type, name, language, size) and its bytes as a hex dump,
// 16 bytes a line with the offset ahead and the printable characters after. Throws
// std::runtime_error, naming the fault, for bytes that are no well-formed .res.
std::string DumpResources(std::span<const uint8_t> res);

}  // namespace ferro::sim
