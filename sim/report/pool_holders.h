// Who holds the pool that is still allocated: a block whose address a live device object's
// extension holds belongs to that device (a bus filter's fast mutex, say), one whose address a
// loaded driver keeps in its own variables belongs to that driver until it unloads; neither is a
// leak. A block nothing live points at was left behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ferro::sim {

// Each outstanding block held directly by a live device object's extension (the holder is the
// object's address, "81000530") or by a variable of one of the loaded `modules` (the holder is
// the module's name), by the block's address.
std::map<uintptr_t, std::string> PoolHolders(const std::vector<std::string>& modules);

}  // namespace ferro::sim
