// The PnP manager's resource allocator.
//
// A child's I/O and memory come from its parent's ranges: a root bus's given ranges, or the
// windows its parent bridge was started with. For each alternative list of the requirements, in
// order, each requirement is met by the descriptor with Option 0 (preferred) or, failing that,
// by one of the IO_RESOURCE_ALTERNATIVE descriptors that follow it, in order:
//   - a boot configuration (the device's QUERY_RESOURCES answer) of the same type is kept when
//     its start is aligned, the required length from there lies within the descriptor's
//     [MinimumAddress, MaximumAddress] and a parent range, and overlaps nothing taken;
//   - otherwise the lowest start that is a multiple of Alignment, lies in the descriptor's
//     bounds and in one parent range, and overlaps nothing taken (first fit).
// "Taken" is what the siblings hold and what this list has handed out so far. A non-prefetchable
// memory requirement fits only plain memory ranges; a prefetchable one tries the prefetchable
// ranges first, then the plain ones. Interrupts get their MinimumVector, bus numbers their
// MinBusNumber, device-private data is copied; a port or memory descriptor of length 0 is met
// by nothing. The first alternative list whose every requirement is met is the assignment; when
// none is, the device cannot be started (CM_PROB_NORMAL_CONFLICT).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"

namespace kernel::pnp {

// What a parent hands out.
struct ParentRanges {
  std::vector<AddressRange> io, memory, prefetch;
};

// A range already held by someone (a sibling, or an earlier requirement of the same list).
struct Claim {
  bool io = false;  // I/O space, else memory space
  AddressRange range;
};

// What a parent's children hold, kept sorted by start, I/O and memory apart, each range with its
// holder, so that a newcomer is placed without gathering and sorting its siblings' claims again.
struct HeldRange {
  AddressRange range;
  int holder = 0;
};
struct HeldClaims {
  std::vector<HeldRange> io, memory;

  // Puts the claims in their places (after any of the same start already held).
  void Add(int holder, const std::vector<Claim>& claims);
  // Takes out every range the holder holds.
  void Remove(int holder);
  bool Empty() const { return io.empty() && memory.empty(); }
};

// Checks that a requirements list is well formed: its header and every alternative list lie
// inside ListSize bytes. `size` is the size of the block it lives in, when known.
bool RequirementsListIsSound(const IO_RESOURCE_REQUIREMENTS_LIST* list, std::size_t block_size);
// Checks a CM_RESOURCE_LIST's counts against the block it lives in.
bool ResourceListIsSound(const CM_RESOURCE_LIST* list, std::size_t block_size);

// The assignment for a requirements list, or nothing when no alternative list fits.
// `boot` may be empty. A null list needs nothing (an empty assignment).
std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignResources(
    const IO_RESOURCE_REQUIREMENTS_LIST* requirements, const ParentRanges& parent,
    const std::vector<Claim>& taken, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot);

// The same, with the siblings' claims already sorted; the ranges of `self` are not in the way.
std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignResources(
    const IO_RESOURCE_REQUIREMENTS_LIST* requirements, const ParentRanges& parent,
    const HeldClaims& siblings, int self, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot);

// The claims an assignment makes (its port and memory descriptors).
std::vector<Claim> ClaimsOf(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned);

// Whether `claims` are the claims of `assigned`, in order.
bool SameClaims(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned, const std::vector<Claim>& claims);

// The ranges a started bus hands to its children: the descriptors flagged as window decode, or
// all of its port and memory descriptors when none is flagged.
ParentRanges WindowsOf(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned);

// The partial descriptors of a resource list (every full descriptor's, in order).
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> PartialDescriptors(const CM_RESOURCE_LIST* list);

// A CM_RESOURCE_LIST from pool holding one full descriptor with these partials; nullptr for an
// empty assignment or when pool runs out (`failed` tells the two apart).
PCM_RESOURCE_LIST BuildResourceList(INTERFACE_TYPE interface_type, ULONG bus_number,
                                    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& partials,
                                    bool* failed);

}  // namespace kernel::pnp
