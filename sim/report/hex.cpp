#include "hex.h"

#include <cstdio>

namespace ferro::sim {

std::string HexCode(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string HexAddress(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string HexNumber(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xf];
  }
  return text;
}

std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", bus & 0xff, device & 0x1f, function & 0x7);
  return text;
}

}  // namespace ferro::sim
