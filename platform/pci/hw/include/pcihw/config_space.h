// A function's 256-byte configuration space with per-bit behaviour: every bit is read-only,
// writable, or cleared by writing one. The layout of a header is decided elsewhere
// (header_layout.h); this class only knows bytes and masks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "pcihw/types.h"

namespace pcihw {

class ConfigSpace {
 public:
  // Setting up: a value of `width` bytes (1, 2 or 4), little-endian, at `offset`.
  void preset(uint32_t offset, uint32_t width, uint32_t value);
  void make_writable(uint32_t offset, uint32_t width, uint32_t mask);
  void make_write_one_to_clear(uint32_t offset, uint32_t width, uint32_t mask);
  // Every byte at once: its power-on value and its masks.
  void load(const ConfigBytes& bytes, const ConfigBytes& writable, const ConfigBytes& write_one_to_clear);
  // Takes the current contents as the power-on values.
  void capture_power_on() { power_on_ = bytes_; }

  // Configuration cycles: any length at any offset, clipped at the end of the space. Return the
  // number of bytes transferred. A write gives what the registers hold afterwards in `stuck`
  // when it is given (room for the transferred count).
  uint32_t read(uint32_t offset, std::span<uint8_t> out) const {
    const uint32_t count = clipped_length(offset, out.size());
    // Most cycles carry one register: copied as one, rather than by a call.
    switch (count) {
      case 1: out[0] = bytes_[offset]; break;
      case 2: std::memcpy(out.data(), bytes_.data() + offset, 2); break;
      case 4: std::memcpy(out.data(), bytes_.data() + offset, 4); break;
      default: std::copy_n(bytes_.begin() + offset, count, out.begin()); break;
    }
    return count;
  }
  uint32_t write(uint32_t offset, std::span<const uint8_t> in, uint8_t* stuck = nullptr);

  uint32_t value(uint32_t offset, uint32_t width) const;
  // Puts the bytes of a register back to their power-on values.
  void restore_power_on(uint32_t offset, uint32_t width);

  const ConfigBytes& bytes() const { return bytes_; }
  const ConfigBytes& power_on() const { return power_on_; }

  static uint32_t clipped_length(uint32_t offset, size_t length) {
    if (offset >= reg::kSpaceSize) return 0;
    return static_cast<uint32_t>(std::min<size_t>(length, reg::kSpaceSize - offset));
  }

 private:
  ConfigBytes bytes_{};
  ConfigBytes writable_{};
  ConfigBytes write_one_to_clear_{};
  ConfigBytes power_on_{};
};

}  // namespace pcihw
