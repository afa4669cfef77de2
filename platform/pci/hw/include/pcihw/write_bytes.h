// The bytes of one logged configuration write. A cycle carries at most 256 bytes, nearly always
// one register of 1, 2 or 4: those are kept in the record itself, so that logging a write costs
// no allocation; a longer run goes to the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace pcihw {

class WriteBytes {
 public:
  static constexpr std::size_t kInline = 8;

  WriteBytes() = default;
  WriteBytes(std::span<const uint8_t> bytes) { assign(bytes); }
  WriteBytes(const std::vector<uint8_t>& bytes) { assign(bytes); }
  WriteBytes(std::initializer_list<uint8_t> bytes) { assign({bytes.begin(), bytes.size()}); }
  WriteBytes(const WriteBytes& other) { assign(other); }
  WriteBytes& operator=(const WriteBytes& other) {
    if (this != &other) assign(other);
    return *this;
  }
  WriteBytes(WriteBytes&& other) noexcept { take(other); }
  WriteBytes& operator=(WriteBytes&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // `count` bytes of unspecified value, for the caller to fill through data().
  void resize_for_overwrite(std::size_t count) {
    size_ = static_cast<uint16_t>(count);
    if (count > kInline) {
      heap_ = std::make_unique_for_overwrite<uint8_t[]>(count);
    } else {
      heap_.reset();
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* data() { return heap_ ? heap_.get() : inline_.data(); }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  const uint8_t& operator[](std::size_t index) const { return data()[index]; }

  friend bool operator==(const WriteBytes& a, const WriteBytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const WriteBytes& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void assign(std::span<const uint8_t> bytes) {
    resize_for_overwrite(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data());
  }
  void take(WriteBytes& other) {
    size_ = other.size_;
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    other.size_ = 0;
  }

  uint16_t size_ = 0;
  std::array<uint8_t, kInline> inline_{};
  std::unique_ptr<uint8_t[]> heap_;
};

}  // namespace pcihw
