// The scan behind a hot-added bridge, seen on the hardware: the bus numbers every bridge above
// and behind holds once the filter request is back, the writes that got it there, and what the
// scan counted, read from the windows it asked for.
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_machine.h"

namespace bridgetest {
namespace {

using Bytes = std::vector<uint8_t>;
using Numbers = std::array<uint8_t, 3>;

constexpr uint16_t kAbove = 0xA000;  // the desktop's bridge at 00:1e.0, buses 1-8
constexpr uint16_t kCard = 0xC000;   // the bridge on the card

using ScanTest = BridgeTest;

// The card lands at 01:03.0; the bus driver numbers it 1, 2, 8 from what 00:1e.0 forwards, so
// S = 8 and the bridges found behind it get 9, 10, ...
TEST_F(ScanTest, TwoBridgesOnTheSecondaryBusGetSPlusOneAndSPlusTwoAndEndCleared) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001, {At(0, Single(Function(0xF001, {Io(0x100)})))}))),
                                  At(4, Single(Bridge(0xB002, {At(2, Single(Function(0xF002, {Mem(0x200000)})))})))})));
  const FilterMoment& moment = MomentOf("01:03.0");

  // Each found bridge was numbered above everything before it, then cleared.
  EXPECT_EQ(WritesTo(moment, 2, 0, 0, 0x18), (std::vector<Bytes>{{2, 9, 9}, {0, 0, 0}}));
  EXPECT_EQ(WritesTo(moment, 2, 4, 0, 0x18), (std::vector<Bytes>{{2, 10, 10}, {0, 0, 0}}));
  // The bridges on the path were raised as far as needed, then got their own number back; the
  // hot-plug bridge's Primary and Secondary Bus Numbers were never written.
  EXPECT_EQ(WritesTo(moment, 0, 0x1e, 0, 0x1a), (std::vector<Bytes>{{9}, {10}, {8}}));
  EXPECT_EQ(WritesTo(moment, 1, 3, 0, 0x1a), (std::vector<Bytes>{{9}, {10}, {8}}));
  EXPECT_TRUE(WritesTo(moment, 1, 3, 0, 0x18).empty());

  // On the hardware itself, when the request came back.
  EXPECT_EQ(BusNumbers(In(moment, 0xB001)), (Numbers{0, 0, 0}));
  EXPECT_EQ(BusNumbers(In(moment, 0xB002)), (Numbers{0, 0, 0}));
  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{1, 2, 8}));
  EXPECT_EQ(BusNumbers(In(moment, kAbove)), (Numbers{0, 1, 8}));
  // Both buses behind were reached through the temporary numbers: their functions were sized.
  EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFFFFF01u);
  EXPECT_EQ(Register(In(moment, 0xF002), 0x10, 4), 0xFFE00000u);
  // Two bridges on the busiest bus: a page each, plus one; the memory behind the second.
  EXPECT_EQ(PreferredWindows(After("01:03.0")), (Windows{0x3000, 0x200000, 0x100000}));
}

TEST_F(ScanTest, BridgeBehindABridgeIsNumberedBelowItsParentAndBothAreCleared) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001, {At(0, Single(Bridge(0xB002, {
      At(1, Single(Function(0xF001, {Mem(0x200000)})))})))})))})));
  const FilterMoment& moment = MomentOf("01:03.0");

  EXPECT_EQ(WritesTo(moment, 2, 0, 0, 0x18), (std::vector<Bytes>{{2, 9, 9}, {0, 0, 0}}));
  // The parent's Subordinate Bus Number went up to reach the nested bridge's bus 10.
  EXPECT_EQ(WritesTo(moment, 2, 0, 0, 0x1a), (std::vector<Bytes>{{10}}));
  EXPECT_EQ(WritesTo(moment, 9, 0, 0, 0x18), (std::vector<Bytes>{{9, 10, 10}, {0, 0, 0}}));
  EXPECT_EQ(WritesTo(moment, 0, 0x1e, 0, 0x1a), (std::vector<Bytes>{{9}, {10}, {8}}));

  EXPECT_EQ(BusNumbers(In(moment, 0xB001)), (Numbers{0, 0, 0}));
  EXPECT_EQ(BusNumbers(In(moment, 0xB002)), (Numbers{0, 0, 0}));
  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{1, 2, 8}));
  EXPECT_EQ(BusNumbers(In(moment, kAbove)), (Numbers{0, 1, 8}));
  EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFE00000u);
  EXPECT_EQ(PreferredWindows(After("01:03.0")), (Windows{0x2000, 0x200000, 0x100000}));

  // From there on the bus driver numbers them itself, and everything behind gets started.
  auto behind = NodeOfFunction(0xF001);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->state, kernel::pnp::NodeState::Started);
}

// On the root bus the bus driver gives the card 32 numbers (9 to 40), so the number after its
// range is free for the scan: the card itself is raised to reach the bridge behind it, and
// everything behind that bridge is sized and, once the card has its windows, started.
TEST_F(ScanTest, OnTheRootBusTheCardIsRaisedToReachTheBridgeBehindIt) {
  BuildDesktop();
  PowerOn();
  Insert(5, Single(Bridge(kCard, {At(0, Single(Function(0xF001, {Io(0x40)}))),
                                  At(1, Single(Bridge(0xB001, {At(0, Single(Function(0xF002, {Mem(0x200000)})))})))})));
  const FilterMoment& moment = MomentOf("00:05.0");

  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{0, 9, 40}));
  EXPECT_TRUE(WritesTo(moment, 0, 0x1e, 0, 0x1a).empty());
  EXPECT_EQ(WritesTo(moment, 0, 5, 0, 0x1a), (std::vector<Bytes>{{41}, {40}}));
  EXPECT_EQ(WritesTo(moment, 9, 1, 0, 0x18), (std::vector<Bytes>{{9, 41, 41}, {0, 0, 0}}));
  EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFFFFFC1u);
  EXPECT_EQ(Register(In(moment, 0xF002), 0x10, 4), 0xFFE00000u);
  EXPECT_EQ(PreferredWindows(After("00:05.0")), (Windows{0x2000, 0x200000, 0x100000}));

  auto behind = NodeOfFunction(0xF002);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->state, kernel::pnp::NodeState::Started);
}

// A card that comes with numbers up to 255 keeps them; the number after its range wraps to 0,
// whose bus is not scanned: the bridge behind is counted, and its functions are left alone.
TEST_F(ScanTest, AWrappedTemporaryNumberIsNotScanned) {
  BuildDesktop();
  PowerOn();
  Insert(5, Single(NumberedBridge(kCard, 0, 9, 255, 0,
                                  {At(0, Single(Function(0xF001, {Io(0x40)}))),
                                   At(1, Single(Bridge(0xB001, {At(0, Single(Function(0xF002, {Io(0x80)})))})))})));
  const FilterMoment& moment = MomentOf("00:05.0");

  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{0, 9, 255}));
  EXPECT_TRUE(WritesTo(moment, 0, 5, 0, 0x1a).empty());
  EXPECT_EQ(WritesTo(moment, 9, 1, 0, 0x18), (std::vector<Bytes>{{9, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFFFFFC1u);
  EXPECT_TRUE(BarsUntouched(In(moment, 0xF002)));
  EXPECT_EQ(PreferredWindows(After("00:05.0")), (Windows{0x2000, 0x100000, 0x100000}));
}

pcihw::FunctionSpec InService(pcihw::FunctionSpec function) {
  function.command = 0x0007;
  return function;
}

pcihw::FunctionSpec WithWindows(pcihw::FunctionSpec bridge, pcihw::BridgeWindows windows) {
  bridge.bridge->windows = windows;
  return bridge;
}

// Beside the card's slot, a bridge in service holds the buses just above the card's range, and a
// bridge behind it the one after. The number the scan would borrow is taken: the card's bridge
// behind is counted but not numbered, and the other hierarchy keeps its bus numbers and BARs.
TEST_F(ScanTest, ANumberAnotherBridgeRoutesIsNotBorrowed) {
  BuildDesktop();  // 00:1e.0 forwards buses 1-8; the card lands at 01:03.0
  machine_.add_device(
      *machine_.secondary_segment(Now(kAbove).id), 2,
      Single(WithWindows(
          NumberedBridge(0xA200, 1, 5, 6, 0x0007,
                         {At(0, Single(InService(Function(0xF100, {Mem(0x1000)})))),
                          At(1, Single(WithWindows(
                                    NumberedBridge(0xA201, 5, 6, 6, 0x0007,
                                                   {At(0, Single(InService(Function(0xF101, {Io(0x40)}))))}),
                                    {0x1000, 0x100000, 0x100000})))}),
          {0x2000, 0x200000, 0x100000})));
  PowerOn();
  const uint32_t adapter_bar = Register(Now(0xF100), 0x10, 4);
  const uint32_t behind_bar = Register(Now(0xF101), 0x10, 4);

  Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001, {At(0, Single(Function(0xF001, {Mem(0x200000)})))})))})));
  const FilterMoment& moment = MomentOf("01:03.0");

  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{1, 2, 4}));
  EXPECT_TRUE(moment.writes.empty()) << "no bridge numbered, none raised, nothing sized";
  EXPECT_TRUE(BarsUntouched(In(moment, 0xF001)));
  EXPECT_EQ(PreferredWindows(After("01:03.0")), (Windows{0x2000, 0x100000, 0x100000}));

  EXPECT_EQ(BusNumbers(Now(0xA200)), (Numbers{1, 5, 6}));
  EXPECT_EQ(BusNumbers(Now(0xA201)), (Numbers{5, 6, 6}));
  EXPECT_EQ(Register(Now(0xF100), 0x10, 4), adapter_bar);
  EXPECT_EQ(Register(Now(0xF101), 0x10, 4), behind_bar);
  for (uint16_t running : {uint16_t{0xF100}, uint16_t{0xF101}}) {
    auto node = NodeOfFunction(running);
    ASSERT_TRUE(node) << std::hex << running;
    EXPECT_EQ(node->state, kernel::pnp::NodeState::Started);
  }
}

// A bridge above the card whose header comes back short: its Subordinate Bus Number is unknown,
// so it could not be given back after a raise. The scan is refused before anything is written.
TEST_F(ScanTest, AShortReadOfABridgeAboveRefusesTheScan) {
  BuildDesktop();
  PowerOn();
  on_filter_down_ = [this] {
    machine_.set_read_fault(Now(kAbove).id, pcihw::ReadFault{pcihw::ReadFaultKind::short_, 1, 32});
  };
  Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001, {At(0, Single(Function(0xF001, {Mem(0x200000)})))})))})));
  on_filter_down_ = nullptr;
  const FilterMoment& moment = MomentOf("01:03.0");

  EXPECT_TRUE(moment.writes.empty());
  EXPECT_EQ(After("01:03.0").bytes, Before("01:03.0").bytes);
  EXPECT_EQ(BusNumbers(Now(kAbove)), (Numbers{0, 1, 8}));
  EXPECT_EQ(BusNumbers(Now(kCard)), (Numbers{1, 2, 8}));
  EXPECT_EQ(HotPoolBlocks(), 0u);
}

// What the functions behind the card add up to, read from the windows the card then asks for.
// The I/O window only grows page by page past the first page, and a memory window only once the
// total passes the bus driver's 0x100000, so each case sits on such an edge: a BAR counted that
// should not be, or one missed, moves a window.
struct CountCase {
  const char* name;
  std::vector<pcihw::DeviceAt> behind;
  Windows windows;
};

pcihw::DeviceSpec AnsweringOnEveryFunction(pcihw::FunctionSpec function) {
  pcihw::DeviceSpec device = Single(std::move(function));
  device.answers_on_every_function = true;
  return device;
}

pcihw::DeviceAt FunctionAt(uint8_t device, uint16_t id, std::vector<pcihw::BarSpec> bars) {
  return At(device, Single(Function(id, std::move(bars))));
}

// I/O BARs of 0xF00 bytes in all: with 0x100 more the I/O behind fills exactly one page.
pcihw::DeviceAt IoUpToAPage(uint8_t device) {
  return FunctionAt(device, 0xF0F0, {Io(0x800), Io(0x400), Io(0x200), Io(0x100)});
}

// Functions 0 to 6 (only function 0 with a BAR), and a bridge at function 7 with a function
// behind it.
pcihw::DeviceSpec EightFunctionsEndingInABridge() {
  std::vector<pcihw::FunctionSpec> functions = {Function(0xF001, {Mem(0x200000)}, 0)};
  for (uint8_t f = 1; f < 7; ++f) functions.push_back(Function(0xF010, {}, f));
  functions.push_back(Bridge(0xB001, {FunctionAt(0, 0xF002, {Mem(0x200000)})}, 0, 7));
  return Multi(std::move(functions));
}

TEST_F(ScanTest, WhatTheScanCounts) {
  const std::vector<CountCase> cases = {
      {"nothing behind the bridge", {}, kSmallest},
      {"a 4-byte I/O BAR, then a memory BAR: the 4 bytes take the I/O past a page",
       {FunctionAt(0, 0xF001, {Io(4), Mem(0x200000)}), FunctionAt(1, 0xF002, {Io(0x1000)})},
       {0x3000, 0x200000, 0x100000}},
      {"a 64-bit BAR counted once, its upper half not as a BAR of its own",
       {FunctionAt(0, 0xF001, {Mem64(0x200000), Mem(0x200000), Io(0x100)}), IoUpToAPage(1)},
       {0x1000, 0x400000, 0x100000}},
      {"an I/O BAR with its upper 16 bits zero is 0x100 bytes: not more",
       {FunctionAt(0, 0xF001, {Io16(0x100)}), IoUpToAPage(1)},
       kSmallest},
      {"an I/O BAR with its upper 16 bits zero is 0x100 bytes: not less",
       {FunctionAt(0, 0xF001, {Io16(0x100), Io(4)}), IoUpToAPage(1)},
       {0x3000, 0x100000, 0x100000}},
      {"prefetchable apart from memory",
       {FunctionAt(0, 0xF001, {Prefetch(0x400000), Mem(0x200000), Prefetch(0x100000)})},
       {0x1000, 0x200000, 0x800000}},
      {"functions 0, 1 and 3: the gap ends the device",
       {At(0, Multi({Function(0xF001, {Mem(0x200000)}, 0), Function(0xF002, {Mem(0x200000)}, 1),
                     Function(0xF003, {Mem(0x400000)}, 3)}))},
       {0x1000, 0x400000, 0x100000}},
      {"a single-function device answering on every function number",
       {At(0, AnsweringOnEveryFunction(Function(0xF001, {Mem(0x200000)})))},
       {0x1000, 0x200000, 0x100000}},
      {"a bridge at function 7, then the next device",
       {At(0, EightFunctionsEndingInABridge()), FunctionAt(1, 0xF003, {Mem(0x200000)})},
       {0x2000, 0x600000, 0x100000}},
  };
  BuildDesktop();
  PowerOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Insert(3, Single(Bridge(kCard, c.behind)));
    const FilterMoment& moment = MomentOf("01:03.0");
    EXPECT_EQ(PreferredWindows(After("01:03.0")), c.windows);
    if (c.behind.empty()) {
      EXPECT_TRUE(moment.writes.empty());
      EXPECT_EQ(After("01:03.0").bytes, Before("01:03.0").bytes);
    }
    EXPECT_EQ(BusNumbers(In(moment, kAbove)), (Numbers{0, 1, 8}));
    EXPECT_EQ(BusNumbers(Now(kAbove)), (Numbers{0, 1, 8}));
    machine_.remove_card(3);
    kernel::pnp::WaitIdle();
  }
}

TEST_F(ScanTest, AFunctionAfterTheGapOrPastFunctionZeroIsNotTouched) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(kCard, {At(0, Multi({Function(0xF001, {Io(0x10)}, 0),
                                               Function(0xF002, {Io(0x20)}, 1),
                                               Function(0xF003, {Io(0x40)}, 3)}))})));
  const FilterMoment& moment = MomentOf("01:03.0");
  EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFFFFFF1u);
  EXPECT_EQ(Register(In(moment, 0xF002, 1), 0x10, 4), 0xFFFFFFE1u);
  EXPECT_TRUE(BarsUntouched(In(moment, 0xF003, 3)));
}

// A chain of bridges in service, one behind the other from the root bus, each on device 1 of
// the bus before; the last one's bus has slot 3 at device 3.
void BuildChain(pcihw::Machine& machine, int bridges) {
  pcihw::SegmentId segment = machine.root_segment();
  for (int k = 0; k < bridges; ++k) {
    pcihw::FunctionId bridge = machine.add_device(
        segment, 1,
        Single(NumberedBridge(static_cast<uint16_t>(0xA100 + k), static_cast<uint8_t>(k),
                              static_cast<uint8_t>(k + 1), 0x60, 7)));
    segment = *machine.secondary_segment(bridge);
  }
  machine.add_slot(3, segment, 3);
}

struct DepthCase {
  int above;
  bool scanned;         // the card's hierarchy was scanned at all
  bool nested_scanned;  // the bridge behind the card got a record and was descended into
};

class DepthTest : public BridgeTest, public ::testing::WithParamInterface<DepthCase> {};

// 30 bridges above: the card's record is the 31st, the bridge behind it takes the 32nd. 31
// above: the card's record is the last; the bridge behind it is counted, but neither numbered
// nor descended into. 32 above: the card's own record would not fit, and nothing is scanned.
TEST_P(DepthTest, ThirtyTwoRecordsInAll) {
  const DepthCase c = GetParam();
  BuildChain(machine_, c.above);
  PowerOn();
  Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001, {At(0, Single(Function(0xF001, {Mem(0x200000)})))})))})));

  char name[16];
  std::snprintf(name, sizeof(name), "%02x:03.0", c.above);
  const FilterMoment& moment = MomentOf(name);
  // The bus driver gives the card 32 numbers, all inside what the chain forwards (up to 0x60).
  const uint8_t card_bus = static_cast<uint8_t>(c.above);
  const uint8_t secondary = static_cast<uint8_t>(c.above + 1);
  const uint8_t subordinate = static_cast<uint8_t>(secondary + 31);
  EXPECT_EQ(BusNumbers(In(moment, kCard)), (Numbers{card_bus, secondary, subordinate}));

  auto nested_numbering = WritesTo(moment, secondary, 0, 0, 0x18);
  if (c.nested_scanned) {
    const uint8_t borrowed = static_cast<uint8_t>(subordinate + 1);
    EXPECT_EQ(nested_numbering, (std::vector<Bytes>{{secondary, borrowed, borrowed}, {0, 0, 0}}));
    EXPECT_EQ(Register(In(moment, 0xF001), 0x10, 4), 0xFFE00000u);
  } else {
    EXPECT_TRUE(nested_numbering.empty());
    EXPECT_TRUE(BarsUntouched(In(moment, 0xF001)));
  }
  if (c.scanned) {
    // The bridge behind is counted either way (a page of its own); what lies behind it only
    // when it was descended into.
    EXPECT_EQ(PreferredWindows(After(name)),
              (Windows{0x2000, c.nested_scanned ? 0x200000u : 0x100000u, 0x100000}));
  } else {
    // Refused before anything was read behind the card or written anywhere.
    EXPECT_TRUE(moment.writes.empty());
    EXPECT_EQ(After(name).bytes, Before(name).bytes);
  }
  // Every bridge above holds its own numbers again, and nothing of the scan's pool is left.
  for (int k = 0; k < c.above; ++k) {
    EXPECT_EQ(BusNumbers(In(moment, static_cast<uint16_t>(0xA100 + k))),
              (Numbers{static_cast<uint8_t>(k), static_cast<uint8_t>(k + 1), 0x60}))
        << "bridge " << k;
  }
  EXPECT_EQ(HotPoolBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthTest,
                         ::testing::Values(DepthCase{30, true, true}, DepthCase{31, true, false},
                                           DepthCase{32, false, false}));

// Boot-time bridges not in service are scanned too; a fault set before power-on is in place
// for their first request.
TEST_F(ScanTest, AFunctionWhoseHeaderReadComesBackShortIsTakenAsAbsent) {
  pcihw::FunctionId bridge = machine_.add_device(
      machine_.root_segment(), 4,
      Single(NumberedBridge(kCard, 0, 9, 12, 0, {At(0, Single(Function(0xF001, {Mem(0x400000)}))),
                                                  At(1, Single(Function(0xF002, {Mem(0x200000)})))})));
  (void)bridge;
  for (const auto& info : machine_.functions()) {
    if (Register(info, 2, 2) == 0xF001)
      machine_.set_read_fault(info.id, pcihw::ReadFault{pcihw::ReadFaultKind::short_, 1, 32});
  }
  PowerOn();
  const FilterMoment& moment = MomentOf("00:04.0");
  // Device 0 was passed over, not sized and not counted; the scan went on at device 1.
  EXPECT_TRUE(BarsUntouched(In(moment, 0xF001)));
  EXPECT_EQ(Register(In(moment, 0xF002), 0x10, 4), 0xFFE00000u);
  EXPECT_EQ(PreferredWindows(After("00:04.0")).memory, 0x200000u);
}

}  // namespace
}  // namespace bridgetest
