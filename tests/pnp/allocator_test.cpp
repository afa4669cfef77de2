// The allocator on its own: first fit, alignment, siblings, parent windows, alternatives, boot
// configurations, and no fit.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pnp_mgr_alloc.h"

namespace kernel::pnp {
namespace {

// Zeroes the whole descriptor first, so the fields and union bytes not set here have a known
// value. The default bounds span the 16-bit I/O space and leave the choice of place to the
// parent's ranges.
IO_RESOURCE_DESCRIPTOR Port(ULONG length, ULONG alignment, uint64_t min = 0, uint64_t max = 0xFFFF,
                            UCHAR option = 0) {
  IO_RESOURCE_DESCRIPTOR d;
  std::memset(&d, 0, sizeof d);
  d.Option = option;
  d.Type = CmResourceTypePort;
  d.Flags = CM_RESOURCE_PORT_IO;
  d.u.Port.Length = length;
  d.u.Port.Alignment = alignment;
  d.u.Port.MinimumAddress.QuadPart = static_cast<LONGLONG>(min);
  d.u.Port.MaximumAddress.QuadPart = static_cast<LONGLONG>(max);
  return d;
}

// Reuses Port because the union's Port and Memory members have the same layout; type and flags are
// then overwritten, which drops the port flag.
IO_RESOURCE_DESCRIPTOR Memory(ULONG length, ULONG alignment, USHORT flags = 0, UCHAR option = 0) {
  IO_RESOURCE_DESCRIPTOR d = Port(length, alignment, 0, 0xFFFFFFFF, option);
  d.Type = CmResourceTypeMemory;
  d.Flags = flags;
  return d;
}

// A requirements list in a byte buffer, one IO_RESOURCE_LIST per alternative.
struct Requirements {
  std::vector<uint8_t> bytes;
  explicit Requirements(const std::vector<std::vector<IO_RESOURCE_DESCRIPTOR>>& lists) {
    std::size_t size = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List);
    // The list structure already declares one descriptor, so its length is counted from the offset
    // of Descriptors; using sizeof would add one descriptor too many per list.
    for (const auto& l : lists) size += offsetof(IO_RESOURCE_LIST, Descriptors) + l.size() * sizeof(IO_RESOURCE_DESCRIPTOR);
    bytes.assign(size, 0);
    auto* header = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(bytes.data());
    header->ListSize = static_cast<ULONG>(size);
    header->InterfaceType = PCIBus;
    header->AlternativeLists = static_cast<ULONG>(lists.size());
    uint8_t* at = bytes.data() + offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List);
    for (const auto& l : lists) {
      auto* list = reinterpret_cast<PIO_RESOURCE_LIST>(at);
      list->Version = list->Revision = 1;
      list->Count = static_cast<ULONG>(l.size());
      std::memcpy(list->Descriptors, l.data(), l.size() * sizeof(IO_RESOURCE_DESCRIPTOR));
      // Must step by the same length as the size computation above: the lists are packed end to
      // end, and the last one ends exactly at the end of the buffer.
      at += offsetof(IO_RESOURCE_LIST, Descriptors) + l.size() * sizeof(IO_RESOURCE_DESCRIPTOR);
    }
  }
  const IO_RESOURCE_REQUIREMENTS_LIST* get() const {
    return reinterpret_cast<const IO_RESOURCE_REQUIREMENTS_LIST*>(bytes.data());
  }
};

// Fills the Generic member, whose start and length lie where the port and memory forms have
// theirs, so one helper serves both types.
CM_PARTIAL_RESOURCE_DESCRIPTOR Assigned(UCHAR type, uint64_t start, ULONG length, USHORT flags = 0) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR p;
  std::memset(&p, 0, sizeof p);
  p.Type = type;
  p.Flags = flags;
  p.u.Generic.Start.QuadPart = static_cast<LONGLONG>(start);
  p.u.Generic.Length = length;
  return p;
}

// The ranges are I/O, memory and prefetchable memory, in that order, with both ends inclusive. The
// root offers no prefetchable window.
const ParentRanges kRoot{{{0x1000, 0xFFFF}}, {{0x80000000, 0xFEBFFFFF}}, {}};

// A claim's flag is true for I/O and false for memory. The expected starts are in the order of the
// assigned descriptors, which can be fewer than the requirements: a zero-length one yields none.
struct Case {
  const char* name;
  std::vector<std::vector<IO_RESOURCE_DESCRIPTOR>> lists;
  ParentRanges parent;
  std::vector<Claim> taken;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> boot;
  std::optional<std::vector<uint64_t>> starts;  // nothing: no fit
};

TEST(Allocator, PlacesEachRequirementAsTheRulesSay) {
  // Some rows worked through: a claim ending at 0x1010 leaves 0x1011 as the next free address,
  // which rounds up to 0x1100. With claims at 0x1000-0x10FF and 0x1200-0x12FF, the gap between
  // them holds 0x100 bytes, so a request for 0x200 goes to 0x1300. The preferred range 0x100-0x1FF
  // lies below the root's I/O, which forces the alternative. A claim ending at UINT64_MAX has no
  // next address, since adding one would wrap to 0 and make the bottom look free.
  const std::vector<Case> cases = {
      {"first fit at the bottom of the root's I/O", {{Port(0x100, 0x100)}}, kRoot, {}, {}, {{0x1000}}},
      {"aligned above the range start", {{Memory(0x100000, 0x100000)}},
       {{}, {{0x80001000, 0x8FFFFFFF}}, {}}, {}, {}, {{0x80100000}}},
      {"past a sibling's claim", {{Port(0x100, 0x100)}}, kRoot, {{true, {0x1000, 0x10FF}}}, {},
       {{0x1100}}},
      {"memory claims do not block I/O", {{Port(0x100, 0x100)}}, kRoot,
       {{false, {0x1000, 0x10FF}}}, {}, {{0x1000}}},
      {"two requirements of one list do not overlap", {{Port(0x80, 0x80), Port(0x80, 0x80)}},
       kRoot, {}, {}, {{0x1000, 0x1080}}},
      {"inside the bridge window only", {{Port(0x100, 0x100)}},
       {{{0x5000, 0x5FFF}}, {}, {}}, {}, {}, {{0x5000}}},
      {"window too small: no fit", {{Port(0x2000, 0x1000)}}, {{{0x5000, 0x5FFF}}, {}, {}}, {}, {},
       std::nullopt},
      {"descriptor bounds respected", {{Port(0x10, 0x10, 0x3000, 0x30FF)}}, kRoot, {}, {}, {{0x3000}}},
      {"alternative used when the preferred cannot fit",
       {{Port(0x100, 0x100, 0x100, 0x1FF), Port(0x100, 0x100, 0x1000, 0xFFFF, IO_RESOURCE_ALTERNATIVE)}},
       kRoot, {}, {}, {{0x1000}}},
      {"second alternative list when the first cannot fit",
       {{Port(0x20000, 0x1000)}, {Port(0x100, 0x100)}}, kRoot, {}, {}, {{0x1000}}},
      {"prefetchable memory prefers the prefetchable window",
       {{Memory(0x100000, 0x100000, CM_RESOURCE_MEMORY_PREFETCHABLE)}},
       {{}, {{0x90000000, 0x90FFFFFF}}, {{0xA0000000, 0xA0FFFFFF}}}, {}, {}, {{0xA0000000}}},
      {"plain memory never in the prefetchable window", {{Memory(0x100000, 0x100000)}},
       {{}, {}, {{0xA0000000, 0xA0FFFFFF}}}, {}, {}, std::nullopt},
      {"boot configuration kept when it fits", {{Port(0x100, 0x100)}}, kRoot, {},
       {Assigned(CmResourceTypePort, 0x4000, 0x100)}, {{0x4000}}},
      {"boot configuration dropped when a sibling holds it", {{Port(0x100, 0x100)}}, kRoot,
       {{true, {0x4000, 0x40FF}}}, {Assigned(CmResourceTypePort, 0x4000, 0x100)}, {{0x1000}}},
      {"misaligned boot configuration dropped", {{Port(0x100, 0x100)}}, kRoot, {},
       {Assigned(CmResourceTypePort, 0x4080, 0x100)}, {{0x1000}}},
      {"zero-length window needs nothing", {{Port(0, 0x1000), Port(0x10, 0x10)}}, kRoot, {}, {},
       {{0x1000}}},
      {"siblings listed out of order: the first gap that fits",
       {{Port(0x100, 0x100)}}, kRoot,
       {{true, {0x1300, 0x13FF}}, {true, {0x1000, 0x10FF}}, {true, {0x1100, 0x11FF}}}, {},
       {{0x1200}}},
      {"a gap too small is passed over", {{Port(0x200, 0x100)}}, kRoot,
       {{true, {0x1000, 0x10FF}}, {true, {0x1200, 0x12FF}}}, {}, {{0x1300}}},
      {"a claim inside another is stepped past with it", {{Port(0x100, 0x100)}}, kRoot,
       {{true, {0x1000, 0x1FFF}}, {true, {0x1400, 0x14FF}}}, {}, {{0x2000}}},
      {"claims up to the range's end: no fit", {{Port(0x100, 0x100)}}, {{{0x5000, 0x5FFF}}, {}, {}},
       {{true, {0x5000, 0x5EFF}}, {true, {0x5F00, 0x5FFF}}}, {}, std::nullopt},
      {"a claim to the top of the address space ends the range", {{Port(0x100, 0x100)}}, kRoot,
       {{true, {0x1000, UINT64_MAX}}}, {}, std::nullopt},
      {"alignment after a claim ending off the grid", {{Port(0x100, 0x100)}}, kRoot,
       {{true, {0x1000, 0x1010}}}, {}, {{0x1100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Requirements requirements(c.lists);
    // AssignResources gets the list without the buffer's size, so the list is checked against that
    // size first.
    ASSERT_TRUE(RequirementsListIsSound(requirements.get(), requirements.bytes.size()));
    const auto assigned = AssignResources(requirements.get(), c.parent, c.taken, c.boot);
    // Once both sides agree, the continue below skips the rows that expect no fit, and the later
    // dereferences of both optionals are valid.
    ASSERT_EQ(assigned.has_value(), c.starts.has_value());
    if (!assigned) continue;
    ASSERT_EQ(assigned->size(), c.starts->size());
    for (std::size_t i = 0; i < assigned->size(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>((*assigned)[i].u.Generic.Start.QuadPart), (*c.starts)[i]);
    }
  }
}

TEST(Allocator, HeldClaimsStaySortedAndLeaveTheNodeItselfOutOfTheWay) {
  // Holders 1..3 in the order they came, not in address order; holder 2 is the one placed.
  HeldClaims held;
  // Four I/O claims and one memory claim. Holder 3's own claims are out of order as well, and two
  // claims start at 0x1000, which is why the order check below allows equal starts.
  held.Add(1, {{true, {0x1300, 0x13FF}}, {false, {0x80000000, 0x800FFFFF}}});
  held.Add(2, {{true, {0x1000, 0x10FF}}});
  held.Add(3, {{true, {0x1100, 0x11FF}}, {true, {0x1000, 0x100F}}});
  ASSERT_EQ(held.io.size(), 4u);
  for (std::size_t i = 1; i < held.io.size(); ++i) EXPECT_LE(held.io[i - 1].range.start, held.io[i].range.start);

  struct Row {
    const char* name;
    std::vector<IO_RESOURCE_DESCRIPTOR> list;
    int self;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> boot;
    std::vector<uint64_t> starts;
  };
  // Holder 2 may reuse its own 0x1000-0x10FF, but holder 3 also has 0x1000-0x100F, so an aligned
  // block of 0x100 still fits first at 0x1200. Its boot range 0x1040-0x104F clears holder 3's
  // claim and stays. In the row with two requirements, the first takes 0x1200-0x12FF, and the
  // second must avoid both that and holder 1's 0x1300-0x13FF, so it lands at 0x1400.
  const std::vector<Row> rows = {
      {"a stranger goes past every holder", {Port(0x100, 0x100)}, 99, {}, {0x1200}},
      {"the node's own range is free to it", {Port(0x100, 0x100)}, 2, {}, {0x1200}},
      {"its own boot range is kept", {Port(0x10, 0x10)}, 2, {Assigned(CmResourceTypePort, 0x1040, 0x10)},
       {0x1040}},
      {"its own claims and the siblings' merged in order", {Port(0x100, 0x100), Port(0x100, 0x100)}, 99,
       {}, {0x1200, 0x1400}},
      {"memory apart from I/O", {Memory(0x100000, 0x100000)}, 99, {}, {0x80100000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Requirements requirements({row.list});
    // Node 99 holds nothing, so for it each held claim is an obstacle; for node 2, the claims held
    // under 2 are left out.
    const auto assigned = AssignResources(requirements.get(), kRoot, held, row.self, row.boot);
    ASSERT_TRUE(assigned.has_value());
    ASSERT_EQ(assigned->size(), row.starts.size());
    for (std::size_t i = 0; i < assigned->size(); ++i) {
      EXPECT_EQ(static_cast<uint64_t>((*assigned)[i].u.Generic.Start.QuadPart), row.starts[i]);
    }
  }

  // Removed in a different order from the one they were added in. What remains is holder 2's
  // 0x1000-0x10FF, and the memory list empties because holder 1 had the single claim in it.
  held.Remove(3);
  held.Remove(1);
  EXPECT_EQ(held.io.size(), 1u);
  EXPECT_TRUE(held.memory.empty());
  const Requirements one({{Port(0x100, 0x100)}});
  // Holder 3's claim on 0x1100 is gone, so the first fit moves down from 0x1200.
  EXPECT_EQ(AssignResources(one.get(), kRoot, held, 99, {})->at(0).u.Generic.Start.QuadPart, 0x1100);
}

TEST(Allocator, BridgeWindowsComeFromWindowDescriptorsWhenFlagged) {
  // The window flag decides what counts: the last descriptor lacks it and must not appear in the
  // memory windows. The prefetchable flag picks the list. Start and length become an inclusive
  // range, so 0x2000 with length 0x1000 ends at 0x2FFF.
  const auto windows = WindowsOf({
      Assigned(CmResourceTypePort, 0x2000, 0x1000, CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_WINDOW_DECODE),
      Assigned(CmResourceTypeMemory, 0x90000000, 0x100000, CM_RESOURCE_MEMORY_WINDOW_DECODE),
      Assigned(CmResourceTypeMemory, 0xA0000000, 0x100000,
               CM_RESOURCE_MEMORY_WINDOW_DECODE | CM_RESOURCE_MEMORY_PREFETCHABLE),
      Assigned(CmResourceTypeMemory, 0xB0000000, 0x1000),  // the bridge's own register BAR
  });
  EXPECT_EQ(windows.io, (std::vector<AddressRange>{{0x2000, 0x2FFF}}));
  EXPECT_EQ(windows.memory, (std::vector<AddressRange>{{0x90000000, 0x900FFFFF}}));
  EXPECT_EQ(windows.prefetch, (std::vector<AddressRange>{{0xA0000000, 0xA00FFFFF}}));
}

TEST(Allocator, RejectsListsThatOverrunTheirSize) {
  Requirements requirements({{Port(0x10, 0x10), Port(0x10, 0x10)}});
  auto* header = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(requirements.bytes.data());
  // The buffer keeps its full length, so the list must be refused on the strength of its own
  // ListSize.
  header->ListSize -= 8;  // the last descriptor now runs past the end
  EXPECT_FALSE(RequirementsListIsSound(header, requirements.bytes.size()));
  // Restored first, so that the count of lists is the one thing wrong in the second check. The
  // missing list would start right at the end of the buffer.
  header->ListSize += 8;
  header->AlternativeLists = 2;  // a second list that is not there
  EXPECT_FALSE(RequirementsListIsSound(header, requirements.bytes.size()));
}

}  // namespace
}  // namespace kernel::pnp
