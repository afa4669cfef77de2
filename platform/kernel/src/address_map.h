// A map from object addresses to small values in one flat table: the kernel's books on its
// objects (every device object, IRP and arena block) are looked up at every call that touches
// one, and a node per entry (an allocation, a tree descent) cost more than the work itself.
// Open addressing with linear probing over a power-of-two table; an erase moves the entries
// after it back into the gap, so no tombstones pile up over a long run. Address 0 is no key.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kernel::detail {

template <typename Value>
class AddressMap {
 public:
  // The value kept for `key`, or nullptr. Valid until the next insertion or erase.
  Value* Find(uintptr_t key) {
    if (size_ == 0 || key == 0) return nullptr;
    for (std::size_t at = Home(key);; at = Next(at)) {
      Slot& slot = slots_[at];
      if (slot.key == key) return &slot.value;
      if (slot.key == 0) return nullptr;
    }
  }
  const Value* Find(uintptr_t key) const { return const_cast<AddressMap*>(this)->Find(key); }

  // Keeps `value` for `key` (not 0), replacing what was kept for it; returns where it is kept.
  Value& Insert(uintptr_t key, Value value) {
    Slot& slot = SlotFor(key);
    slot.value = std::move(value);
    return slot.value;
  }
  // A value made new for `key` (not 0), whether one was kept for it or not, to be filled in
  // place.
  Value& Renew(uintptr_t key) {
    Slot& slot = SlotFor(key);
    slot.value = Value{};
    return slot.value;
  }

  // True when `key` was kept.
  bool Erase(uintptr_t key) {
    if (size_ == 0 || key == 0) return false;
    std::size_t gap = Home(key);
    while (slots_[gap].key != key) {
      if (slots_[gap].key == 0) return false;
      gap = Next(gap);
    }
    // Each entry after the gap, up to the next empty slot, moves into the gap unless its home
    // lies cyclically after the gap and up to where it is (it would no longer be found).
    for (std::size_t at = Next(gap); slots_[at].key != 0; at = Next(at)) {
      const std::size_t home = Home(slots_[at].key);
      const bool stays = gap < at ? (home > gap && home <= at) : (home > gap || home <= at);
      if (stays) continue;
      slots_[gap] = std::move(slots_[at]);
      gap = at;
    }
    slots_[gap] = Slot{};
    --size_;
    return true;
  }

  // Forgets every entry; the table keeps its size for what comes next.
  void Clear() {
    if (size_ != 0) std::fill(slots_.begin(), slots_.end(), Slot{});
    size_ = 0;
  }
  std::size_t Size() const { return size_; }

  // Every entry, in the table's order (which depends only on what was inserted and erased).
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.key != 0) visit(slot.key, slot.value);
    }
  }

 private:
  struct Slot {
    uintptr_t key = 0;
    Value value{};
  };

  // The slot kept for `key`, taken now if there was none.
  Slot& SlotFor(uintptr_t key) {
    // At most half full: a linear probe then takes about two steps to find that a key is missing.
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    std::size_t at = Home(key);
    while (slots_[at].key != 0 && slots_[at].key != key) at = Next(at);
    if (slots_[at].key == 0) {
      ++size_;
      slots_[at].key = key;
    }
    return slots_[at];
  }

  std::size_t Home(uintptr_t key) const {
    // Objects are 16-byte aligned and often a fixed size apart: the product's top bits (a
    // multiplicative hash) spread them over the table where the low bits of the key would not.
    return (static_cast<uint32_t>(key >> 4) * 0x9E3779B1u) >> shift_;
  }
  std::size_t Next(std::size_t at) const { return (at + 1) & (slots_.size() - 1); }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSize : old.size() * 2, Slot{});
    shift_ = old.empty() ? 32 - kFirstBits : shift_ - 1;
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.key != 0) Insert(slot.key, std::move(slot.value));
    }
  }

  // Room for a machine's worth of objects before the first growth.
  static constexpr unsigned kFirstBits = 11;
  static constexpr std::size_t kFirstSize = std::size_t{1} << kFirstBits;

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 32;  // 32 less the table size's bits
};

}  // namespace kernel::detail
