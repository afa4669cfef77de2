/*
 * Keeps a function's configuration registers as parallel byte arrays: current values, writable
 * bits, write-one-to-clear bits and a power-on image. The layout code fills values and masks
 * first, then each write passes through those masks, and a soft reset copies bytes back from the
 * power-on image.
 */
#include "pcihw/config_space.h"

#include <algorithm>

namespace pcihw {

namespace {

// Stores the value little-endian, lowest byte first, and drops bytes past the end of the space. It
// replaces what was there, so a second mask for the same bytes does not add to the first.
template <typename Bytes>
void put(Bytes& bytes, uint32_t offset, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width && offset + i < reg::kSpaceSize; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

void ConfigSpace::preset(uint32_t offset, uint32_t width, uint32_t value) {
  put(bytes_, offset, width, value);
}

void ConfigSpace::make_writable(uint32_t offset, uint32_t width, uint32_t mask) {
  put(writable_, offset, width, mask);
}

void ConfigSpace::make_write_one_to_clear(uint32_t offset, uint32_t width, uint32_t mask) {
  put(write_one_to_clear_, offset, width, mask);
}

void ConfigSpace::load(const ConfigBytes& bytes, const ConfigBytes& writable,
                       const ConfigBytes& write_one_to_clear) {
  bytes_ = bytes;
  writable_ = writable;
  write_one_to_clear_ = write_one_to_clear;
  power_on_ = bytes;
}

uint32_t ConfigSpace::write(uint32_t offset, std::span<const uint8_t> in, uint8_t* stuck) {
  const uint32_t count = clipped_length(offset, in.size());
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = offset + i;
    const uint8_t data = in[i];
    // Error bits sit only in the clear mask: 0xF9 written with 0x80 keeps its value here and
    // becomes 0x79 on the next line.
    uint8_t next = static_cast<uint8_t>((bytes_[at] & ~writable_[at]) | (data & writable_[at]));
    next = static_cast<uint8_t>(next & ~(data & write_one_to_clear_[at]));
    bytes_[at] = next;
    if (stuck) stuck[i] = next;
  }
  return count;
}

uint32_t ConfigSpace::value(uint32_t offset, uint32_t width) const {
  uint32_t result = 0;
  for (uint32_t i = 0; i < width && offset + i < reg::kSpaceSize; ++i) {
    result |= static_cast<uint32_t>(bytes_[offset + i]) << (8 * i);
  }
  return result;
}

void ConfigSpace::restore_power_on(uint32_t offset, uint32_t width) {
  for (uint32_t i = 0; i < width && offset + i < reg::kSpaceSize; ++i) {
    bytes_[offset + i] = power_on_[offset + i];
  }
}

}  // namespace pcihw
