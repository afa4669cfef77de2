// How the report writes numbers that are codes or addresses, and byte blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ferro::sim {

// "0x40000403": codes and statuses, always eight digits.
std::string HexCode(uint32_t value);
// "81000a40": addresses, eight digits, no prefix.
std::string HexAddress(uint32_t value);
// "0x83", "0x1000": other numbers, as short as they go.
std::string HexNumber(uint64_t value);
// Lowercase hex without separators.
std::string HexBytes(std::span<const uint8_t> bytes);
// "BB:DD.F" in lowercase hex.
std::string Bdf(unsigned bus, unsigned device, unsigned function);

}  // namespace ferro::sim
