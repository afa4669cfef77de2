// The enlarged windows: what the bridge on a card asks for once the filter has seen what lies
// behind it, and the lists the filter leaves as they came.
#include <algorithm>
#include <string>
#include <vector>

#include "bridge_machine.h"
#include "kernel/pool.h"
#include "pcibus/busdriver.h"

namespace bridgetest {
namespace {

constexpr uint16_t kCard = 0xC000;

struct WindowCase {
  const char* name;
  std::vector<pcihw::DeviceAt> behind;
  Windows windows;
};

pcihw::DeviceAt FunctionAt(uint8_t device, uint16_t id, std::vector<pcihw::BarSpec> bars) {
  return At(device, Single(Function(id, std::move(bars))));
}

using ExpansionTest = BridgeTest;

// The I/O window is (bridges on the busiest bus + pages of I/O beyond the first + 1) pages; a
// memory window is the total behind it in multiples of its largest BAR. Every case is a card
// in slot 3, and the card starts with windows that hold what is behind it.
TEST_F(ExpansionTest, WindowsFitWhatIsBehindTheBridge) {
  const std::vector<WindowCase> cases = {
      {"nothing behind: the smallest windows stay", {}, kSmallest},
      {"0x100 of I/O and two bridges on the bus",
       {FunctionAt(0, 0xF001, {Io(0x100)}), At(1, Single(Bridge(0xB001))),
        At(2, Single(Bridge(0xB002)))},
       {0x3000, 0x100000, 0x100000}},
      {"exactly one page of I/O", {FunctionAt(0, 0xF001, {Io(0x1000)})}, kSmallest},
      {"a page and four bytes of I/O: two pages, plus one",
       {FunctionAt(0, 0xF001, {Io(0x1000), Io(4)})},
       {0x3000, 0x100000, 0x100000}},
      {"two pages of I/O behind a bridge",
       {At(0, Single(Bridge(0xB001, {FunctionAt(0, 0xF001, {Io(0x2000)})})))},
       {0x4000, 0x100000, 0x100000}},
      {"memory 0x300000 with the largest BAR 0x200000",
       {FunctionAt(0, 0xF001, {Mem(0x200000), Mem(0x100000)})},
       {0x1000, 0x400000, 0x100000}},
      {"prefetchable 0x300000 with the largest BAR 0x200000",
       {FunctionAt(0, 0xF001, {Prefetch(0x200000)}), FunctionAt(1, 0xF002, {Prefetch(0x100000)})},
       {0x1000, 0x100000, 0x400000}},
      {"memory that already fits", {FunctionAt(0, 0xF001, {Mem(0x100000)})}, kSmallest},
  };
  BuildDesktop();
  PowerOn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Insert(3, Single(Bridge(kCard, c.behind)));
    Requirements before = Before("01:03.0");
    Requirements after = After("01:03.0");
    EXPECT_EQ(PreferredWindows(before), kSmallest);
    EXPECT_EQ(PreferredWindows(after), c.windows);

    // A list left as it came is the very list the bus driver made; a replaced one is its copy
    // with room for one more descriptor.
    if (c.windows == kSmallest) {
      EXPECT_EQ(after.bytes, before.bytes);
    } else {
      EXPECT_EQ(after.list_size, before.list_size + 32);
    }
    auto node = NodeOf("01:03.0");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->state, kernel::pnp::NodeState::Started);
    EXPECT_EQ(HotPoolBlocks(), 0u);
    machine_.remove_card(3);
    kernel::pnp::WaitIdle();
  }
}

TEST_F(ExpansionTest, AReplacedListIsTheIncomingOneWithOnlyLengthsRaised) {
  BuildDesktop();
  PowerOn();
  Insert(3, Single(Bridge(kCard, {FunctionAt(0, 0xF001, {Io(0x2000), Mem(0x200000),
                                                         Mem(0x100000), Prefetch(0x800000)})})));
  Requirements before = Before("01:03.0");
  Requirements after = After("01:03.0");

  EXPECT_EQ(after.list_size, before.list_size + 32);
  EXPECT_EQ(after.bytes.size(), after.list_size);
  EXPECT_EQ(after.interface_type, before.interface_type);
  EXPECT_EQ(after.bus_number, 1u);
  EXPECT_EQ(after.slot_number, 3u);
  ASSERT_EQ(after.alternatives.size(), before.alternatives.size());
  ASSERT_EQ(after.alternatives[0].size(), before.alternatives[0].size());
  // Each window comes preferred, then as an alternative; the alternatives stay as small as they
  // came although nothing behind fits them.
  ASSERT_EQ(std::count_if(before.alternatives[0].begin(), before.alternatives[0].end(),
                          [](const Descriptor& d) { return d.option == 0x08; }),
            3);
  for (std::size_t i = 0; i < before.alternatives[0].size(); ++i) {
    Descriptor expected = before.alternatives[0][i];
    if (expected.option == 0) {
      if (expected.type == kPort) expected.length = 0x3000;
      if (expected.type == kMemory && expected.flags == 0) expected.length = 0x400000;
      if (expected.type == kMemory && (expected.flags & kPrefetchable)) expected.length = 0x800000;
    }
    EXPECT_EQ(after.alternatives[0][i], expected) << "descriptor " << i;
  }
  // The extra room is at the end, zeroed.
  EXPECT_EQ(std::vector<uint8_t>(after.bytes.end() - 32, after.bytes.end()),
            std::vector<uint8_t>(32, 0));

  // The bus driver honours it: the card forwards windows of those lengths.
  auto node = NodeOf("01:03.0");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->io_windows.size(), 1u);
  EXPECT_EQ(node->io_windows[0].end - node->io_windows[0].start + 1, 0x3000u);
  ASSERT_EQ(node->memory_windows.size(), 1u);
  EXPECT_EQ(node->memory_windows[0].end - node->memory_windows[0].start + 1, 0x400000u);
  EXPECT_EQ(NodeOfFunction(0xF001)->state, kernel::pnp::NodeState::Started);
}

// A bridge whose Command register has I/O Space, Memory Space or Bus Master set is in service:
// nothing behind it is sized or numbered and its list goes on as it came.
TEST_F(ExpansionTest, ABridgeInServiceIsNotScanned) {
  BuildDesktop();
  PowerOn();
  for (uint16_t command : {0x0001, 0x0002, 0x0004}) {
    SCOPED_TRACE(command);
    Insert(3, Single(Bridge(kCard, {At(0, Single(Bridge(0xB001))),
                                    FunctionAt(1, 0xF001, {Mem(0x400000)})}, command)));
    const FilterMoment& moment = MomentOf("01:03.0");
    EXPECT_TRUE(BarsUntouched(In(moment, 0xF001)));
    EXPECT_TRUE(WritesTo(moment, 2, 0, 0, 0x18).empty());
    EXPECT_TRUE(WritesTo(moment, 0, 0x1e, 0, 0x1a).empty());
    EXPECT_EQ(After("01:03.0").bytes, Before("01:03.0").bytes);
    EXPECT_EQ(HotPoolBlocks(), 0u);
    machine_.remove_card(3);
    kernel::pnp::WaitIdle();
  }
}

// The bus driver's option is set before power-on, for two bridges present at boot that are not
// in service yet. Each list is copied, the copy is left as it is and freed, nothing behind is
// sized, and the list goes on as it came. The copy shows in the pool: the filter's first
// allocation, failed here, is the first bridge's copy; the second bridge's copy is made and
// freed.
TEST_F(ExpansionTest, AListWithTwoAlternativeListsIsCopiedAndLeftAlone) {
  struct BootBridge {
    uint8_t device;
    uint16_t id, behind;
    uint8_t secondary;
    std::string name;
  };
  const BootBridge bridges[] = {{4, kCard, 0xF001, 9, "00:04.0"}, {6, 0xC001, 0xF002, 13, "00:06.0"}};
  for (const auto& b : bridges) {
    pcihw::FunctionId bridge = machine_.add_device(
        machine_.root_segment(), b.device,
        Single(NumberedBridge(b.id, 0, b.secondary, static_cast<uint8_t>(b.secondary + 3), 0,
                              {FunctionAt(0, b.behind, {Mem(0x400000)})})));
    pci::SetBridgeRequirementLists(bridge, 2);
  }
  kernel::PoolFailureRule rule;
  rule.tag = 0x20544F48;  // "HOT "
  rule.module = "ferrofilt";
  kernel::AddPoolFailure(rule);
  PowerOn();

  EXPECT_EQ(kernel::InjectedPoolFailures(), 1u);
  for (const auto& b : bridges) {
    SCOPED_TRACE(b.name);
    Requirements before = Before(b.name);
    ASSERT_EQ(before.alternatives.size(), 2u);
    EXPECT_EQ(After(b.name).bytes, before.bytes);
    EXPECT_TRUE(BarsUntouched(In(MomentOf(b.name), b.behind)));
  }
  EXPECT_EQ(HotPoolBlocks(), 0u);
}

TEST_F(ExpansionTest, WithoutPoolForTheCopyTheListGoesOnAsItCame) {
  BuildDesktop();
  PowerOn();
  kernel::PoolFailureRule rule;
  rule.tag = 0x20544F48;  // "HOT "
  rule.module = "ferrofilt";
  kernel::AddPoolFailure(rule);
  Insert(3, Single(Bridge(kCard, {FunctionAt(0, 0xF001, {Mem(0x400000)})})));

  EXPECT_EQ(kernel::InjectedPoolFailures(), 1u);
  EXPECT_EQ(After("01:03.0").bytes, Before("01:03.0").bytes);
  EXPECT_TRUE(BarsUntouched(In(MomentOf("01:03.0"), 0xF001)));
  EXPECT_EQ(HotPoolBlocks(), 0u);
}

}  // namespace
}  // namespace bridgetest
