// The PnP manager's resource allocator (the rules are in pnp_mgr_alloc.h).
#include "pnp_mgr_alloc.h"

#include <algorithm>
#include <cstring>

namespace kernel::pnp {
namespace {

// Places a device's port and memory requirements into its parent's address ranges and converts
// between the resource lists drivers exchange and the vectors used here. AssignResources tries the
// alternative lists in order; AssignList meets one list requirement by requirement through Meet,
// which prefers a boot address accepted by Fits and otherwise asks FirstFit. Each result is turned
// into claims that block the later requirements of the same list. No state outlives a call except
// the HeldClaims the caller owns, whose sort order FirstFit relies on. The two soundness checks
// must come before the functions that walk a raw list by its counts.
constexpr ULONG kPoolTag = 0x20506e50;  // "PnP "

// QuadPart is signed; as unsigned, an address with its top bit set compares above the lower ones,
// and a maximum of -1 becomes UINT64_MAX.
uint64_t Address(const PHYSICAL_ADDRESS& address) {
  return static_cast<uint64_t>(address.QuadPart);
}

// Both ends are inclusive: [0x00, 0x0F] and [0x10, 0x1F] do not overlap, while [0x00, 0x10] and
// [0x10, 0x1F] share one address.
bool Overlaps(const AddressRange& a, const AddressRange& b) {
  return a.start <= b.end && b.start <= a.end;
}

bool Inside(const AddressRange& inner, const AddressRange& outer) {
  return inner.start >= outer.start && inner.end <= outer.end;
}

// The claim one assigned descriptor makes, if it makes one.
void AppendClaims(const CM_PARTIAL_RESOURCE_DESCRIPTOR& p, std::vector<Claim>* claims) {
  // Interrupts, bus numbers and private data claim no addresses. A zero length must stop here too,
  // or the inclusive end below would come out one less than the start.
  if ((p.Type != CmResourceTypePort && p.Type != CmResourceTypeMemory) || p.u.Generic.Length == 0) {
    return;
  }
  const uint64_t start = Address(p.u.Generic.Start);
  // The end is the last address held, not the one after it: start 0x1000 with length 0x100 claims
  // [0x1000, 0x10FF].
  claims->push_back({p.Type == CmResourceTypePort, {start, start + p.u.Generic.Length - 1}});
}

// What one port or memory requirement asks for.
struct Want {
  bool io = false;
  bool prefetchable = false;
  uint64_t length = 0;
  uint64_t alignment = 1;
  AddressRange bounds;
};

Want WantOf(const IO_RESOURCE_DESCRIPTOR& d) {
  Want want;
  want.io = d.Type == CmResourceTypePort;
  // Flag bits are read according to the descriptor's type, so the memory flag is never tested on a
  // port.
  want.prefetchable = !want.io && (d.Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) != 0;
  want.length = d.u.Generic.Length;
  // Alignment 0 means no constraint; it becomes 1 because Fits and AlignUp divide by it.
  want.alignment = d.u.Generic.Alignment == 0 ? 1 : d.u.Generic.Alignment;
  want.bounds = {Address(d.u.Generic.MinimumAddress), Address(d.u.Generic.MaximumAddress)};
  return want;
}

// The parent ranges a requirement may be placed in, in the order they are tried.
std::vector<AddressRange> RangesFor(const Want& want, const ParentRanges& parent) {
  // The order returned here decides the placement: FirstFit exhausts one range before it looks at
  // the next, so the result is the lowest start in the first range with room, not the lowest
  // overall.
  if (want.io) return parent.io;
  std::vector<AddressRange> ranges;
  if (want.prefetchable) ranges = parent.prefetch;
  ranges.insert(ranges.end(), parent.memory.begin(), parent.memory.end());
  return ranges;
}

// What is in the way of one alternative list: the siblings' claims (the node's own excepted) and
// what the list handed out so far.
struct Taken {
  // Held by reference, so the siblings' claims must outlive this object and stay unchanged while a
  // list is being placed.
  const HeldClaims& siblings;
  // The holder whose ranges are ignored, so that a node being assigned again can keep or reuse
  // what it already holds.
  int self = 0;
  std::vector<Claim> own;

  const std::vector<HeldRange>& SiblingsOf(bool io) const { return io ? siblings.io : siblings.memory; }
};

// Siblings are already split by kind, but the list's own claims mix both and must be compared by
// kind: port 0x300 and memory 0x300 do not collide. The exemption for self covers only the
// siblings' table, never what this list has just handed out.
bool Free(const AddressRange& candidate, bool io, const Taken& taken) {
  const auto& held = taken.SiblingsOf(io);
  const bool by_sibling = std::any_of(held.begin(), held.end(), [&](const HeldRange& h) {
    return h.holder != taken.self && Overlaps(h.range, candidate);
  });
  return !by_sibling && std::none_of(taken.own.begin(), taken.own.end(), [&](const Claim& claim) {
    return claim.io == io && Overlaps(claim.range, candidate);
  });
}

// Whether [start, start + length) meets the requirement within one of the ranges.
bool Fits(uint64_t start, const Want& want, const std::vector<AddressRange>& ranges,
          const Taken& taken) {
  if (want.length == 0 || start % want.alignment != 0) return false;
  const AddressRange candidate{start, start + want.length - 1};
  // An end below the start means the addition wrapped past the top of the address space. Without
  // this test such a candidate could pass as a small range.
  if (candidate.end < candidate.start || !Inside(candidate, want.bounds)) return false;
  // One range must hold the whole candidate; two adjacent parent ranges are not joined.
  const bool in_parent = std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& r) {
    return Inside(candidate, r);
  });
  return in_parent && Free(candidate, want.io, taken);
}

// Uses a remainder rather than a bit mask, so the alignment need not be a power of two, only
// nonzero. With alignment 0x100, 0x1080 leaves 0x80 and becomes 0x1100.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  const uint64_t rest = value % alignment;
  return rest == 0 ? value : value + (alignment - rest);
}

bool StartsBefore(const AddressRange& a, const AddressRange& b) { return a.start < b.start; }

// The claims of one kind in order of their start: the siblings' (already sorted) merged with the
// list's own (a few, sorted here).
class ClaimsInOrder {
 public:
  // Keeps a reference to the siblings' table but copies the own claims, since those arrive in
  // requirement order and need sorting.
  ClaimsInOrder(const Taken& taken, bool io) : held_(taken.SiblingsOf(io)), self_(taken.self) {
    for (const Claim& claim : taken.own) {
      if (claim.io == io) own_.push_back(claim.range);
    }
    std::sort(own_.begin(), own_.end(), StartsBefore);
  }
  // The next claim, or nullptr after the last.
  const AddressRange* Next() {
    while (h_ < held_.size() && held_[h_].holder == self_) ++h_;
    const bool have_held = h_ < held_.size(), have_own = o_ < own_.size();
    // On equal starts the sibling's range comes first. Skipping self is done before this choice,
    // so h_ is either at a foreign range or at the end.
    if (have_held && (!have_own || !StartsBefore(own_[o_], held_[h_].range))) return &held_[h_++].range;
    if (have_own) return &own_[o_++];
    return nullptr;
  }

 private:
  const std::vector<HeldRange>& held_;
  int self_;
  std::vector<AddressRange> own_;
  std::size_t h_ = 0, o_ = 0;
};

// The lowest aligned start that fits, trying the ranges in order. The claims of the kind asked
// for are walked once per range, lowest first: a start stays below every claim met so far, so
// each claim is stepped past at most once.
std::optional<uint64_t> FirstFit(const Want& want, const std::vector<AddressRange>& ranges,
                                 const Taken& taken) {
  // Length 0 would make the inclusive end fall below the start.
  if (want.length == 0) return std::nullopt;
  for (const AddressRange& range : ranges) {
    // With range [0x1000, 0x1FFF], length and alignment 0x100, and claims [0x1000, 0x107F] and
    // [0x1100, 0x11FF], start begins at 0x1000, moves to 0x1080 aligned up to 0x1100, then past
    // the second claim to 0x1200, which is returned.
    uint64_t start = AlignUp(std::max(range.start, want.bounds.start), want.alignment);
    // Whether [start, start + length) lies within the range and the requirement's bounds.
    const auto placeable = [&] {
      const uint64_t end = start + want.length - 1;
      return start <= range.end && start <= want.bounds.end && end >= start && end <= range.end &&
             end <= want.bounds.end;
    };
    bool blocked = false;
    ClaimsInOrder claims(taken, want.io);
    for (const AddressRange* claim = claims.Next(); claim != nullptr; claim = claims.Next()) {
      // The previous claim may have pushed start out of the range or the bounds; later claims
      // could only push it further, so the next range is tried.
      if (!placeable()) {
        blocked = true;
        break;
      }
      if (claim->end < start) continue;                        // below the candidate
      // Valid only because claims come sorted by start: once one begins above the candidate's last
      // address, none of the rest can overlap it.
      if (claim->start > start + want.length - 1) break;       // this and every later one above it
      // Stepping past this claim would compute UINT64_MAX + 1, which wraps to 0 and would restart
      // the search at the bottom.
      if (claim->end == UINT64_MAX) {                          // in the way up to the top
        blocked = true;
        break;
      }
      start = AlignUp(claim->end + 1, want.alignment);
    }
    // Tested again because the last claim may have moved start after the check at the top of the
    // loop.
    if (!blocked && placeable()) return start;
  }
  return std::nullopt;
}

// Clears the whole union first, so types that Meet has no case for carry zeroed data. The flags
// are kept because WindowsOf later reads the window and prefetchable bits from the assignment.
CM_PARTIAL_RESOURCE_DESCRIPTOR Partial(const IO_RESOURCE_DESCRIPTOR& d) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR p;
  std::memset(&p, 0, sizeof p);
  p.Type = d.Type;
  p.ShareDisposition = d.ShareDisposition;
  p.Flags = d.Flags;
  return p;
}

// Meets one requirement, or returns nothing.
std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR> Meet(
    const IO_RESOURCE_DESCRIPTOR& d, const ParentRanges& parent, const Taken& taken,
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR p = Partial(d);
  switch (d.Type) {
    case CmResourceTypePort:
    case CmResourceTypeMemory: {
      const Want want = WantOf(d);
      const std::vector<AddressRange> ranges = RangesFor(want, parent);
      std::optional<uint64_t> start;
      for (const auto& b : boot) {
        // Only the type and the start of a boot descriptor matter; its length is not compared,
        // since Fits checks the required length from that start. Two requirements cannot both take
        // the same boot address, because the first one's claim is already in taken.
        if (b.Type == d.Type && Fits(Address(b.u.Generic.Start), want, ranges, taken)) {
          start = Address(b.u.Generic.Start);
          break;
        }
      }
      if (!start) start = FirstFit(want, ranges, taken);
      // Returning nothing lets AssignList move on to the next alternative descriptor.
      if (!start) return std::nullopt;
      p.u.Generic.Start.QuadPart = static_cast<LONGLONG>(*start);
      p.u.Generic.Length = static_cast<ULONG>(want.length);
      return p;
    }
    // No conflict check is made: a descriptor allowing vectors 5 to 10 gets 5 even when a sibling
    // has it too.
    case CmResourceTypeInterrupt:
      p.u.Interrupt.Level = d.u.Interrupt.MinimumVector;
      p.u.Interrupt.Vector = d.u.Interrupt.MinimumVector;
      p.u.Interrupt.Affinity = 1;
      return p;
    // Bus numbers are handed out without being recorded as claims, so nothing here keeps two
    // children from getting the same ones.
    case CmResourceTypeBusNumber:
      p.u.BusNumber.Start = d.u.BusNumber.MinBusNumber;
      p.u.BusNumber.Length = d.u.BusNumber.Length;
      return p;
    case CmResourceTypeDevicePrivate:
      std::memcpy(p.u.DevicePrivate.Data, d.u.DevicePrivate.Data, sizeof p.u.DevicePrivate.Data);
      return p;
    default:
      return p;
  }
}

bool IsAlternative(const IO_RESOURCE_DESCRIPTOR& d) {
  return (d.Option & IO_RESOURCE_ALTERNATIVE) != 0;
}

// Meets every requirement of one alternative list, or returns nothing.
std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignList(
    const IO_RESOURCE_LIST& list, const ParentRanges& parent, const HeldClaims& siblings, int self,
    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot) {
  // A fresh record for each list, so what a failed list had handed out does not block the next
  // one.
  Taken taken{siblings, self, {}};
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> assigned;
  assigned.reserve(list.Count);
  ULONG i = 0;
  while (i < list.Count) {
    // A requirement: its preferred descriptor and the alternatives that follow it.
    ULONG end = i + 1;
    while (end < list.Count && IsAlternative(list.Descriptors[end])) ++end;
    // The first descriptor of a group is taken as preferred whatever its own option says. Options
    // 0, alternative, alternative, 0 form two groups: descriptors 0 to 2, and descriptor 3.
    const IO_RESOURCE_DESCRIPTOR& first = list.Descriptors[i];
    const bool skippable = (first.Type == CmResourceTypePort || first.Type == CmResourceTypeMemory) &&
                           first.u.Generic.Length == 0;
    // Skipping drops the whole group, alternatives included, and adds no entry. The result can
    // therefore be shorter than the list, and its positions need not match the descriptors'.
    if (first.Type != CmResourceTypeNull && !skippable) {
      std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR> met;
      for (ULONG k = i; k < end && !met; ++k) met = Meet(list.Descriptors[k], parent, taken, boot);
      // One unmet requirement gives up the entire list; partial assignments are never returned.
      if (!met) return std::nullopt;
      assigned.push_back(*met);
      // Must follow each success before the next requirement is tried, or two requirements of one
      // list could get the same addresses.
      AppendClaims(*met, &taken.own);
    }
    i = end;
  }
  return assigned;
}

}  // namespace

bool RequirementsListIsSound(const IO_RESOURCE_REQUIREMENTS_LIST* list, std::size_t block_size) {
  if (list == nullptr) return true;
  const std::size_t header = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List);
  // The order matters: ListSize may be read only once the block is known to hold the header.
  // ListSize may be smaller than the block, and from here on it is the tighter limit.
  if (block_size < header || list->ListSize < header || list->ListSize > block_size) return false;
  std::size_t offset = header;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  for (ULONG n = 0; n < list->AlternativeLists; ++n) {
    const std::size_t list_header = offsetof(IO_RESOURCE_LIST, Descriptors);
    // Count lies in this header, so the header must be inside the list before Count is read.
    if (offset + list_header > list->ListSize) return false;
    const auto* alternative = reinterpret_cast<const IO_RESOURCE_LIST*>(bytes + offset);
    // Computed in 64 bits, so a huge Count gives a huge size that fails the next test instead of
    // wrapping to a small one.
    const uint64_t size = list_header + uint64_t{alternative->Count} * sizeof(IO_RESOURCE_DESCRIPTOR);
    if (offset + size > list->ListSize) return false;
    offset += static_cast<std::size_t>(size);
  }
  return true;
}

// This structure has no total size of its own, so the block's size is the only limit. Full
// descriptors vary in length, and each one's count must be checked before the next can be located.
bool ResourceListIsSound(const CM_RESOURCE_LIST* list, std::size_t block_size) {
  if (list == nullptr) return true;
  std::size_t offset = offsetof(CM_RESOURCE_LIST, List);
  if (block_size < offset) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list);
  for (ULONG n = 0; n < list->Count; ++n) {
    const std::size_t full_header =
        offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
    if (offset + full_header > block_size) return false;
    const auto* full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(bytes + offset);
    const uint64_t size = full_header + uint64_t{full->PartialResourceList.Count} *
                                            sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    if (offset + size > block_size) return false;
    offset += static_cast<std::size_t>(size);
  }
  return true;
}

// Does not look for ranges the holder already has: adding the same claims twice stores them twice,
// so replacing a holder's claims takes a Remove first.
void HeldClaims::Add(int holder, const std::vector<Claim>& claims) {
  for (const Claim& claim : claims) {
    auto& held = claim.io ? io : memory;
    const auto at = std::upper_bound(held.begin(), held.end(), claim.range,
                                     [](const AddressRange& r, const HeldRange& h) { return StartsBefore(r, h.range); });
    held.insert(at, HeldRange{claim.range, holder});
  }
}

// remove_if keeps the order of what remains, so both vectors stay sorted. A holder with no ranges
// changes nothing.
void HeldClaims::Remove(int holder) {
  const auto of_holder = [holder](const HeldRange& h) { return h.holder == holder; };
  io.erase(std::remove_if(io.begin(), io.end(), of_holder), io.end());
  memory.erase(std::remove_if(memory.begin(), memory.end(), of_holder), memory.end());
}

// Follows the lists by their counts without knowing the block's size, so the caller must have had
// RequirementsListIsSound accept it.
std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignResources(
    const IO_RESOURCE_REQUIREMENTS_LIST* requirements, const ParentRanges& parent,
    const HeldClaims& siblings, int self, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot) {
  if (requirements == nullptr || requirements->AlternativeLists == 0) {
    return std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{};
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(requirements->List);
  for (ULONG n = 0; n < requirements->AlternativeLists; ++n) {
    const auto* list = reinterpret_cast<const IO_RESOURCE_LIST*>(bytes);
    // Tests whether there is an assignment, not whether it has entries: a list with no descriptors
    // succeeds with an empty one, and later lists are not tried.
    if (auto assigned = AssignList(*list, parent, siblings, self, boot)) return assigned;
    // Lists are packed one after another with differing lengths, so the next is found from this
    // one's Count, not by indexing List.
    bytes += offsetof(IO_RESOURCE_LIST, Descriptors) + list->Count * sizeof(IO_RESOURCE_DESCRIPTOR);
  }
  return std::nullopt;
}

std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> AssignResources(
    const IO_RESOURCE_REQUIREMENTS_LIST* requirements, const ParentRanges& parent,
    const std::vector<Claim>& taken, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& boot) {
  HeldClaims held;
  // All claims go under holder 0 while self is -1, so none is exempt and every given claim is in
  // the way.
  held.Add(0, taken);
  return AssignResources(requirements, parent, held, -1, boot);
}

// Claims keep the order of the descriptors, which SameClaims depends on.
std::vector<Claim> ClaimsOf(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned) {
  std::vector<Claim> claims;
  claims.reserve(assigned.size());
  for (const auto& p : assigned) AppendClaims(p, &claims);
  return claims;
}

// Walks both in step without building a vector. Descriptors that make no claim are passed over by
// the same test AppendClaims uses, and the two must stay alike. The same ranges in another order
// count as different.
bool SameClaims(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned, const std::vector<Claim>& claims) {
  std::size_t k = 0;
  for (const auto& p : assigned) {
    if ((p.Type != CmResourceTypePort && p.Type != CmResourceTypeMemory) || p.u.Generic.Length == 0) {
      continue;
    }
    const uint64_t start = Address(p.u.Generic.Start);
    if (k == claims.size() || claims[k].io != (p.Type == CmResourceTypePort) ||
        claims[k].range.start != start || claims[k].range.end != start + p.u.Generic.Length - 1) {
      return false;
    }
    ++k;
  }
  // Claims left over mean the assignment now holds fewer ranges than recorded.
  return k == claims.size();
}

ParentRanges WindowsOf(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& assigned) {
  auto is_window = [](const CM_PARTIAL_RESOURCE_DESCRIPTOR& p) {
    return (p.Type == CmResourceTypePort && (p.Flags & CM_RESOURCE_PORT_WINDOW_DECODE)) ||
           (p.Type == CmResourceTypeMemory && (p.Flags & CM_RESOURCE_MEMORY_WINDOW_DECODE));
  };
  // One flagged descriptor of either kind switches the rule for both: with a flagged memory window
  // and an unflagged port range, the children get the memory and no ports.
  const bool flagged = std::any_of(assigned.begin(), assigned.end(), is_window);
  ParentRanges ranges;
  for (const auto& p : assigned) {
    if ((p.Type != CmResourceTypePort && p.Type != CmResourceTypeMemory) || p.u.Generic.Length == 0) {
      continue;
    }
    if (flagged && !is_window(p)) continue;
    const uint64_t start = Address(p.u.Generic.Start);
    const AddressRange range{start, start + p.u.Generic.Length - 1};
    if (p.Type == CmResourceTypePort) {
      ranges.io.push_back(range);
    } else if (p.Flags & CM_RESOURCE_MEMORY_PREFETCHABLE) {
      ranges.prefetch.push_back(range);
    } else {
      ranges.memory.push_back(range);
    }
  }
  return ranges;
}

// Like AssignResources, it follows counts without a size, so the list must have passed
// ResourceListIsSound. Interface types and bus numbers are dropped, and partials of several full
// descriptors end up in one flat vector.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> PartialDescriptors(const CM_RESOURCE_LIST* list) {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> partials;
  if (list == nullptr) return partials;
  const auto* bytes = reinterpret_cast<const uint8_t*>(list->List);
  for (ULONG n = 0; n < list->Count; ++n) {
    const auto* full = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(bytes);
    const auto& partial_list = full->PartialResourceList;
    partials.insert(partials.end(), partial_list.PartialDescriptors,
                    partial_list.PartialDescriptors + partial_list.Count);
    bytes += offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
             partial_list.Count * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  }
  return partials;
}

// The block comes from paged pool, so the call must be made below DISPATCH_LEVEL. It passes to the
// caller, who must free it.
PCM_RESOURCE_LIST BuildResourceList(INTERFACE_TYPE interface_type, ULONG bus_number,
                                    const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& partials,
                                    bool* failed) {
  *failed = false;
  if (partials.empty()) return nullptr;
  // Summed from offsets because the declared structures already contain array elements; adding up
  // sizeof values would count those twice.
  const std::size_t size = offsetof(CM_RESOURCE_LIST, List) +
                           offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                           partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, kPoolTag));
  if (list == nullptr) {
    *failed = true;
    return nullptr;
  }
  // Pool memory is not cleared by the allocation, and fields not set below would otherwise hold
  // leftover bytes.
  std::memset(list, 0, size);
  list->Count = 1;
  list->List[0].InterfaceType = interface_type;
  list->List[0].BusNumber = bus_number;
  list->List[0].PartialResourceList.Version = 1;
  list->List[0].PartialResourceList.Revision = 1;
  list->List[0].PartialResourceList.Count = static_cast<ULONG>(partials.size());
  std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, partials.data(),
              partials.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  return list;
}

}  // namespace kernel::pnp
