// The object arena: a fixed address range, mapped at the base the settings give, from which
// device objects, driver objects, IRPs and pool are placed. Deterministic: the same sequence of
// allocations gives the same addresses on every run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel {

enum class ArenaRegion {
  Objects,  // driver and device objects (with their extensions), in creation order; a device
            // object's room is reused once it has been out of use for a while (a quarantine)
  Irps,     // IRPs, reused first-fit after they are freed
  Pool,     // pool blocks
};

constexpr std::size_t kArenaAlignment = 16;

// A zero-filled block, 16-byte aligned, or nullptr when the region is full (or the machine is not
// booted). Irps and Pool blocks are reused first-fit; an Objects block given back is first held
// in a quarantine (the last MiB given back), then reused first-fit. The block really takes
// ArenaBlockSize(bytes): the bytes past the request are the caller's to use as a red zone.
void* ArenaAllocate(ArenaRegion region, std::size_t bytes);
// Gives a block back; a block that ArenaAllocate did not hand out (or handed out and got back
// already) is a fault of the platform and throws std::logic_error. An Objects block is filled
// with 0xDF, the freed pattern, for its time in quarantine. Under AddressSanitizer a Pool or
// Objects block is poisoned until it is handed out again.
void ArenaFree(void* block);
// The room a request of `bytes` takes: rounded up to the alignment.
std::size_t ArenaBlockSize(std::size_t bytes);
bool ArenaContains(const void* address);

}  // namespace kernel
