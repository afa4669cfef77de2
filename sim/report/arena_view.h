// Reading a driver's structures for the report: a pointer is followed only when the whole
// object lies in the object arena, so a corrupted extension is shown, not followed into the void.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/arena.h"
#include "report/hex.h"

namespace ferro::sim {

template <class T>
const T* ArenaObject(const void* pointer) {
  if (!pointer || !kernel::ArenaContains(pointer) ||
      !kernel::ArenaContains(static_cast<const uint8_t*>(pointer) + sizeof(T) - 1)) {
    return nullptr;
  }
  return static_cast<const T*>(pointer);
}

// A pointer as the report writes addresses.
inline std::string PointerText(const void* pointer) {
  return HexAddress(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
}

}  // namespace ferro::sim
