// A configuration space's header read back into numbers: what the pictures, the page and the
// importer show of a function and of a bridge's buses and windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferro::sim {

struct AddressWindow {
  uint64_t base = 0;
  uint64_t limit = 0;  // inclusive
  bool open() const { return limit >= base; }
  uint64_t size() const { return open() ? limit - base + 1 : 0; }
};

struct BridgeHeader {
  uint8_t primary = 0;
  uint8_t secondary = 0;
  uint8_t subordinate = 0;
  AddressWindow io;
  AddressWindow memory;
  AddressWindow prefetch;
  bool prefetch_64 = false;
};

struct BarRegister {
  int index = 0;       // the first register it occupies
  bool io = false;
  bool is_64 = false;
  bool prefetchable = false;
  uint64_t address = 0;
};

struct ConfigHeader {
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t command = 0;
  uint16_t status = 0;
  uint8_t revision = 0;
  uint8_t class_base = 0;
  uint8_t class_sub = 0;
  uint8_t class_interface = 0;
  uint8_t header_type = 0;  // without the multi-function bit
  bool multifunction = false;
  std::vector<BarRegister> bars;       // the registers of the header type, 64-bit pairs as one
  std::optional<BridgeHeader> bridge;  // type 1
};

// At least the first 64 bytes; a shorter space gives nothing.
std::optional<ConfigHeader> DecodeHeader(std::span<const uint8_t> config);

// The report's lowercase hex form back into bytes; nothing when it is not hex.
std::optional<std::vector<uint8_t>> BytesFromHex(std::string_view hex);

// "0x1000-0x1fff", or "closed".
std::string WindowText(const AddressWindow& window);

}  // namespace ferro::sim
