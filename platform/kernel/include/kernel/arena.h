// The object arena: a fixed address range, mapped at the base the settings give, from which
// device objects, driver objects and IRPs are placed. Deterministic: the same sequence of
// allocations gives the same addresses on every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

enum class ArenaRegion {
  Objects,  // driver and device objects (with their extensions), in creation order, never reused
  Irps,     // IRPs, reused first-fit after they are freed
  Pool,     // pool blocks
};

void* ArenaAllocate(ArenaRegion region, std::size_t bytes);
void ArenaFree(void* block);
bool ArenaContains(const void* address);

}  // namespace kernel
