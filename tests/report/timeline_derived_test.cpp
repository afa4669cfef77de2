// What the timeline derives from a step's records: classifications from the child filters, the
// fast back-to-back decision from Command writes, the scan's totals from its sizing and bus
// numbers, and the window lines from requirements lists.
#include "report/timeline_derived.h"

#include <vector>

#include <gtest/gtest.h>

namespace ferro::sim {
namespace {

// Builds one answered configuration write. Leaving `stuck` empty means the register kept what was
// written, so a register that reads back zeros must be given those zero bytes explicitly, as
// `Sizing` does.
pcihw::WriteRecord Write(uint8_t bus, uint8_t device, uint32_t offset, std::vector<uint8_t> written,
                         std::vector<uint8_t> stuck = {}) {
  pcihw::WriteRecord write;
  write.bus = bus;
  write.device = device;
  write.offset = offset;
  write.written = std::move(written);
  // The fallback copies `write.written` and not the parameter, which the line above has already
  // moved from.
  write.stuck = stuck.empty() ? write.written : std::move(stuck);
  write.answered = true;
  return write;
}

// A 16-bit write to the Command register at 0x04, stored low byte first: 0x03FF becomes {0xFF,
// 0x03}. `reads` is what the register holds afterwards; 0x03FF with `reads` 0x01FF is a device on
// which bit 9 did not stick.
pcihw::WriteRecord Command(uint8_t bus, uint8_t device, uint16_t value, std::optional<uint16_t> reads = {}) {
  const uint16_t stuck = reads.value_or(value);
  return Write(bus, device, 0x04, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)},
               {static_cast<uint8_t>(stuck), static_cast<uint8_t>(stuck >> 8)});
}

TEST(TimelineDerived, ClassificationsAreChangesOfDeviceFlags) {
  // The numbers after the name are DeviceFlags, then vendor and device ID. 01:02.0 has zero IDs
  // here and real ones in `after`, so the IDs in its expected line can only come from the later
  // view.
  const std::vector<ChildFilterView> before = {{0x81000b30, "01:01.0", 1, 0x8086, 0x1229},
                                               {0x81000c20, "01:02.0", 0, 0, 0}};
  const std::vector<ChildFilterView> after = {
      {0x81000b30, "01:01.0", 1, 0x8086, 0x1229},  // unchanged: no line
      {0x81000c20, "01:02.0", 8, 0x1011, 0x0026},  // classified at last
      {0x81000df0, "01:03.0", 6, 0x10b7, 0x9050},  // created during the step, from 0
      {0x81000e90, "01:04.0", 0, 0, 0},            // created, its classification failed
  };
  std::vector<std::string> lines;
  for (const Classification& change : Classifications(before, after)) lines.push_back(DescribeClassification(change));
  // Comparing the whole list also proves the silence: 01:01.0 kept flag 1, and 01:04.0 is new but
  // still at 0, so neither may add a line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "01:02.0 1011:0026 PCI-to-PCI bridge (DeviceFlags 0 → 8)",
                       "01:03.0 10b7:9050 hot-added, programmed (DeviceFlags 0 → 6)",
                   }));
}

// A decision starts with a probe, 0x03FF followed by 0x0000 on the same function, and is settled
// by what comes after. Bit 9 is 0x0200, so a final 0x03FC reads as enabled and 0x01FC as disabled,
// or as a conflict when other devices on that bus were written in between.
TEST(TimelineDerived, FastBackToBackDecisionFromTheCommandWrites) {
  struct Case {
    const char* what;
    std::vector<pcihw::WriteRecord> writes;
    std::vector<std::string> expected;
  };
  // 0x0001 and 0x01FC both have bit 9 clear, yet after the 0x0000 the first must read as "not
  // programmed" and the second as a decision. Testing bit 9 alone would therefore not satisfy
  // these cases.
  const std::vector<Case> cases = {
      {"bit 9 set in the final value",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0000), Command(1, 3, 0x03FC), Command(1, 3, 0x03FD)},
       {"01:03.0 enabled: every device on bus 01 can take it"}},
      {"bit 9 clear, no sibling written",
       {Command(1, 3, 0x03FF, 0x01FF), Command(1, 3, 0x0000), Command(1, 3, 0x01FC)},
       {"01:03.0 disabled: not every device on bus 01 can take it"}},
      {"siblings cleared between 0x0000 and the final value",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0000), Command(1, 1, 0x0007), Command(1, 2, 0x0007),
        Command(1, 3, 0x01FC)},
       {"01:03.0 conflict: siblings cleared first (01:01.0, 01:02.0)"}},
      {"a Command write on another bus is no sibling",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0000), Command(0, 2, 0x0007), Command(1, 3, 0x01FC)},
       {"01:03.0 disabled: not every device on bus 01 can take it"}},
      {"programming stopped after the probe: the next value is the bus driver's start",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0000), Command(1, 3, 0x0001)},
       {"01:03.0 not programmed: Command left 0x0000 after the probe"}},
      {"no final write at all, a sibling cleared before the failure",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0000), Command(1, 1, 0x0007)},
       {"01:03.0 not programmed: Command left 0x0000 after the probe (siblings cleared: 01:01.0)"}},
      {"two adapters programmed in one step, each its own decision",
       {Command(2, 0, 0x03FF), Command(2, 0, 0x0000), Command(2, 0, 0x03FC), Command(2, 1, 0x03FF),
        Command(2, 1, 0x0000), Command(2, 1, 0x01FC)},
       {"02:00.0 enabled: every device on bus 02 can take it",
        "02:01.0 disabled: not every device on bus 02 can take it"}},
      {"0x03FF not followed by 0x0000 is no probe",
       {Command(1, 3, 0x03FF), Command(1, 3, 0x0007)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    for (const FastB2bDecision& decision : FastB2bDecisions(c.writes)) lines.push_back(DescribeFastB2b(decision));
    // Equality covers number and order too: two probes in one step must give two decisions in the
    // order written, and a lone 0x03FF must give none.
    EXPECT_EQ(lines, c.expected);
  }
}

// A bridge at `bus`:`device` with its bus numbers, as the step found it.
pcihw::FunctionInfo Bridge(uint8_t bus, uint8_t device, uint8_t secondary, uint8_t subordinate,
                           uint32_t id) {
  pcihw::FunctionInfo info;
  // The ID stays the same for one function across snapshots: 00:1e.0 has ID 1 both before and
  // after the step, while the bridge that appears gets 2.
  info.id = static_cast<pcihw::FunctionId>(id);
  info.bus = bus;
  info.device = device;
  // Header type 1 marks a PCI-to-PCI bridge, which makes 0x18, 0x19 and 0x1A the primary,
  // secondary and subordinate bus numbers. The primary is the bus the bridge itself sits on.
  info.config[0x0E] = 0x01;
  info.config[0x18] = bus;
  info.config[0x19] = secondary;
  info.config[0x1A] = subordinate;
  // Copied last, so that the power-on image holds the header type and bus numbers set above.
  info.power_on = info.config;
  return info;
}

// The scan's sizing of one function: six BARs of all-ones, read back as given.
pcihw::WriteRecord Sizing(uint8_t bus, uint8_t device, std::vector<uint32_t> bars) {
  std::vector<uint8_t> stuck;
  // BARs not given read back as zero, which is how an unimplemented BAR answers sizing.
  bars.resize(6, 0);
  for (uint32_t bar : bars) {
    // Configuration space is little-endian, so 0x0000FF01 is stored as 01 FF 00 00.
    for (int i = 0; i < 4; ++i) stuck.push_back(static_cast<uint8_t>(bar >> (8 * i)));
  }
  // 24 bytes from 0x10 cover all six BARs in one record. `stuck` is never empty here, so `Write`
  // does not take its fallback even when every BAR is zero.
  return Write(bus, device, 0x10, std::vector<uint8_t>(24, 0xFF), stuck);
}

TEST(TimelineDerived, ScanTotalsFollowTheTemporaryBusNumbers) {
  // 00:1e.0 forwards buses 1-8; the hot-plug bridge 01:03.0 appears with buses 2-8. Its scan
  // finds two bridges on bus 2, numbered 9 and then 10 (raising the path each time), a function
  // behind the first and one beside them; then an inner bridge's own scan follows.
  const std::vector<pcihw::FunctionInfo> before = {Bridge(0, 0x1e, 1, 8, 1)};
  const std::vector<pcihw::FunctionInfo> after = {Bridge(0, 0x1e, 1, 8, 1), Bridge(1, 3, 2, 8, 2)};
  // A bridge forwards configuration cycles only for buses from its secondary to its subordinate
  // number. Both bridges on the path stop at 8, so each has 0x1A raised before anything on bus 9
  // or 10 can be reached, and put back to 8 at the end.
  const std::vector<pcihw::WriteRecord> writes = {
      Write(1, 3, 0x18, {0x01, 0x02, 0x08}),  // the bus driver numbers the new bridge: not found by the scan
      Write(1, 3, 0x04, {0x00, 0x00}),
      Write(0, 0x1e, 0x1A, {0x09}), Write(1, 3, 0x1A, {0x09}),
      Write(2, 0, 0x18, {0x02, 0x09, 0x09}),
      // an I/O BAR reading 0x0000FF01, a 64-bit memory BAR counted once
      Sizing(9, 4, {0x0000FF01, 0xFFE00004, 0xFFFFFFFF}),
      Write(2, 0, 0x18, {0x00, 0x00, 0x00}),
      Write(0, 0x1e, 0x1A, {0x0A}), Write(1, 3, 0x1A, {0x0A}),
      Write(2, 1, 0x18, {0x02, 0x0A, 0x0A}),
      Write(2, 1, 0x18, {0x00, 0x00, 0x00}),
      Sizing(2, 2, {0xFFFFFF81, 0xFFF00000, 0xFFC00008}),
      Write(0, 0x1e, 0x1A, {0x08}), Write(1, 3, 0x1A, {0x08}),
      // the bus driver goes on: the end of the scan
      Write(1, 3, 0x1C, {0x10, 0x20}),
      Write(2, 0, 0x18, {0x02, 0x03, 0x08}),  // the bus driver numbers the inner bridge
      Sizing(3, 4, {0xFFFFFF01}),               // and the inner bridge's own scan
  };
  // The reader keeps its place in `writes` between calls, so `Next` has to be asked for the
  // bridges in the order in which they were scanned.
  ScanReader scans(before, after, writes);
  const ScanTotals outer = scans.Next("01:03.0");
  // These are 09:04.0, behind the first inner bridge, and 02:02.0 beside it. 03:04.0 is sized
  // after the scan's end and belongs to the inner bridge.
  EXPECT_EQ(outer.functions_sized, 2u);
  // An I/O BAR's size is the lowest address bit that stuck: 0x0000FF01 without its flag bits is
  // 0xFF00, giving 0x100 although the upper half reads zero, and 0xFFFFFF81 gives 0x80.
  EXPECT_EQ(outer.io, 0x100u + 0x80u);
  // 0xFFE00004 is a 64-bit BAR of 0x200000 bytes, and the 0xFFFFFFFF after it is its upper half,
  // not another BAR. 0xFFF00000 adds 0x100000.
  EXPECT_EQ(outer.memory, 0x200000u + 0x100000u);
  EXPECT_EQ(outer.memory_largest, 0x200000u);
  // Bit 3 of 0xFFC00008 marks it prefetchable, so its 0x400000 bytes are kept out of the plain
  // memory total.
  EXPECT_EQ(outer.prefetch, 0x400000u);
  EXPECT_EQ(outer.prefetch_largest, 0x400000u);
  // 02:00.0 and 02:01.0 share bus 2. The numbering of 01:03.0 before the scan must not count.
  EXPECT_EQ(outer.max_bridges_per_bus, 2u);
  // An empty bridge elsewhere finds nothing and leaves the reading where it was.
  const ScanTotals empty = scans.Next("00:07.0");
  EXPECT_EQ(empty.functions_sized, 0u);
  // 02:00.0 is in neither function list; the only thing that ties it to bus 3 is the bus driver's
  // write of {0x02, 0x03, 0x08}.
  const ScanTotals inner = scans.Next("02:00.0");
  EXPECT_EQ(inner.functions_sized, 1u);
  EXPECT_EQ(inner.io, 0x100u);
  EXPECT_EQ(inner.max_bridges_per_bus, 0u);
  EXPECT_EQ(DescribeScan("02:00.0", inner),
            "02:00.0 behind it: 1 function sized, I/O 0x100, memory 0x0 (largest 0x0), prefetchable 0x0 "
            "(largest 0x0), at most 0 bridges on a bus");
}

ReportJson Descriptor(const char* option, const char* type, const char* flags, const char* length) {
  return {{"option", option}, {"type", type}, {"flags", flags}, {"length", length}};
}

// A requirements entry of the bridge 01:03.0 whose one list's lengths go from `before` to
// `after` (I/O, memory, prefetchable, then an alternative I/O descriptor that stays as it is).
ReportJson Requirement(std::vector<const char*> before, std::vector<const char*> after) {
  auto list = [](const std::vector<const char*>& lengths) {
    // Every caller has to give three lengths, because they are indexed without a check.
    ReportJson descriptors = {Descriptor("0x0", "port", "0x1", lengths[0]),
                              Descriptor("0x0", "memory", "0x0", lengths[1]),
                              Descriptor("0x0", "memory", "0x4", lengths[2]),
                              Descriptor("0x8", "port", "0x1", "0x100")};
    // The explicit array keeps the nesting: `alternatives` holds one list, which in turn holds the
    // four descriptors.
    return ReportJson{{"interface_type", "PCIBus"}, {"alternatives", ReportJson::array({descriptors})}};
  };
  return {{"step", 1}, {"device", "01:03.0"}, {"before", list(before)}, {"after", list(after)}};
}

ScanTotals Totals(uint32_t io, uint32_t bridges, uint32_t memory = 0, uint32_t memory_largest = 0,
                  uint32_t prefetch = 0, uint32_t prefetch_largest = 0) {
  ScanTotals totals;
  totals.io = io;
  totals.max_bridges_per_bus = bridges;
  totals.memory = memory;
  totals.memory_largest = memory_largest;
  totals.prefetch = prefetch;
  totals.prefetch_largest = prefetch_largest;
  return totals;
}

// I/O needs (bridges + pages + 1) × 4 KiB, where a total of up to 0x1000 counts as no page and a
// larger one is rounded up: 0x1001 is 2 pages, so 3 × 0x1000 = 0x3000. Memory and prefetchable
// totals are rounded up to a multiple of their largest BAR: 0x300000 with a BAR of 0x200000
// becomes 0x400000. A window is never expected to shrink.
TEST(TimelineDerived, WindowLinesSayTheRuleThatSetEachLength) {
  struct Case {
    const char* what;
    ReportJson requirement;
    ScanTotals totals;
    std::vector<std::string> expected;
  };
  constexpr const char* kMem = "0x100000";
  // `expected` names just the lines a case is about. In the case with 0x5000 the rule would give
  // 0x1000, so the line states the change without a formula.
  const std::vector<Case> cases = {
      {"empty behind: one page of I/O, memory left", Requirement({"0x0", kMem, kMem}, {"0x1000", kMem, kMem}),
       Totals(0, 0),
       {"01:03.0 I/O 0x0 → 0x1000 (bridges 0 + pages 0 + 1, × 4 KiB)",
        "01:03.0 memory 0x100000 unchanged (already large enough)",
        "01:03.0 prefetchable 0x100000 unchanged (already large enough)"}},
      {"0x100 of I/O and two bridges on a bus", Requirement({"0x1000", kMem, kMem}, {"0x3000", kMem, kMem}),
       Totals(0x100, 2), {"01:03.0 I/O 0x1000 → 0x3000 (bridges 2 + pages 0 + 1, × 4 KiB)"}},
      {"exactly one page of I/O is no page", Requirement({"0x1000", kMem, kMem}, {"0x1000", kMem, kMem}),
       Totals(0x1000, 0), {"01:03.0 I/O 0x1000 unchanged (already large enough)"}},
      {"one byte past a page takes two", Requirement({"0x1000", kMem, kMem}, {"0x3000", kMem, kMem}),
       Totals(0x1001, 0), {"01:03.0 I/O 0x1000 → 0x3000 (bridges 0 + pages 2 + 1, × 4 KiB)"}},
      {"two pages and a bridge", Requirement({"0x1000", kMem, kMem}, {"0x4000", kMem, kMem}),
       Totals(0x2000, 1), {"01:03.0 I/O 0x1000 → 0x4000 (bridges 1 + pages 2 + 1, × 4 KiB)"}},
      {"memory rounded up to its largest BAR", Requirement({"0x1000", kMem, kMem}, {"0x1000", "0x400000", kMem}),
       Totals(0, 0, 0x300000, 0x200000),
       {"01:03.0 I/O 0x1000 unchanged (already large enough)",
        "01:03.0 memory 0x100000 → 0x400000 (total 0x300000 rounded up to the largest BAR 0x200000)",
        "01:03.0 prefetchable 0x100000 unchanged (already large enough)"}},
      {"prefetchable total already a multiple", Requirement({"0x1000", kMem, kMem}, {"0x1000", kMem, "0x400000"}),
       Totals(0, 0, 0, 0, 0x400000, 0x400000),
       {"01:03.0 prefetchable 0x100000 → 0x400000 (total 0x400000)"}},
      {"a length no rule gives", Requirement({"0x1000", kMem, kMem}, {"0x5000", kMem, kMem}), Totals(0, 0),
       {"01:03.0 I/O 0x1000 enlarged to 0x5000"}},
      {"a length the rule would raise, left", Requirement({"0x1000", kMem, kMem}, {"0x1000", kMem, kMem}),
       Totals(0, 0, 0x200000, 0x200000), {"01:03.0 memory 0x100000 unchanged (needs 0x200000)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> lines = WindowLines(c.requirement, c.totals);
    // The count is asserted because the search below would not notice surplus lines.
    ASSERT_EQ(lines.size(), 3u);  // one per preferred window; the alternative is passed over
    for (const std::string& expected : c.expected) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
  }
}

TEST(TimelineDerived, ListsTheFilterLeavesAloneSayWhy) {
  ReportJson two_lists = Requirement({"0x1000", "0x100000", "0x100000"}, {"0x1000", "0x100000", "0x100000"});
  // The second list is an identical copy, so only the number of lists can be the reason.
  two_lists["before"]["alternatives"].push_back(two_lists["before"]["alternatives"][0]);
  ReportJson isa = Requirement({"0x1000", "0x100000", "0x100000"}, {"0x1000", "0x100000", "0x100000"});
  // Only the `before` side changes, here and for the two lists: the reason must be found in the
  // list as the filter received it.
  isa["before"]["interface_type"] = "Isa";
  const ReportJson scanned = Requirement({"0x1000", "0x100000", "0x100000"}, {"0x1000", "0x100000", "0x100000"});
  EXPECT_EQ(WhyLeftAlone(two_lists, 0x0000), "more than one alternative list");
  EXPECT_EQ(WhyLeftAlone(isa, 0x0000), "not PCIBus");
  EXPECT_EQ(WhyLeftAlone(scanned, 0x0004), "bridge in service");  // Bus Master alone
  EXPECT_EQ(WhyLeftAlone(scanned, 0x0000), std::nullopt);
  // An unknown Command value gives no reason, just as 0x0000 does; it must not be taken for a
  // bridge in service.
  EXPECT_EQ(WhyLeftAlone(scanned, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ferro::sim
