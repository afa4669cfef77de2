// A module's message table and string table as text: each message's identifier, severity and
// text, each string with its number. Throws std::runtime_error naming what is malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferro::sim {

std::string DecodeResources(std::span<const uint8_t> res);

}  // namespace ferro::sim
