// Routes are remembered between cycles, so every change that can move one must be seen at the
// very next cycle: each case first sends cycles along the routes it is about to change, then
// makes the change, then checks where a cycle goes now.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

constexpr uint16_t kAbsent = 0xFFFF;
constexpr uint16_t kInner = 0x2222;  // the adapter behind both bridges
constexpr uint16_t kOuter = 0x1111;  // the adapter behind the outer bridge only
constexpr uint16_t kCard = 0x3333;   // the adapter on a card's bridge
constexpr uint16_t kSpare = 0x4444;  // the adapter behind a bridge that covers the same buses

// Root bus 0: bridge 00:1e (buses 1-4) with an adapter at 01:02 and bridge 01:01 (bus 2) with
// an adapter at 02:00 behind it; an empty slot 1 at 00:05; bridge 00:1f with the numbers 6-6 and
// an adapter at 06:00.
struct Hierarchy {
  Machine machine;
  FunctionId outer{}, inner{}, inner_adapter{}, side{};
  Hierarchy() {
    outer = machine.add_device(machine.root_segment(), 0x1e,
                               single(bridge(1, 4, {at(1, bridge(2, 2, {at(0, adapter(kInner))})),
                                                    at(2, adapter(kOuter))})));
    inner = *machine.locate(1, 1, 0);
    inner_adapter = *machine.locate(2, 0, 0);
    side = machine.add_device(machine.root_segment(), 0x1f, single(bridge(6, 6, {at(0, adapter(kSpare))})));
    machine.add_slot(1, machine.root_segment(), 5);
  }
};

Card BridgeCard(uint8_t secondary) {
  return Card{"bridge-card", single(bridge(secondary, secondary, {at(0, adapter(kCard))}))};
}

// The Device ID a cycle to bus:device.0 reads: tells the adapters apart, all-ones where nothing
// answers.
uint16_t Reached(Machine& machine, uint8_t bus, uint8_t device) {
  return static_cast<uint16_t>(machine.read_register(bus, device, 0, reg::kDeviceId, 2));
}

void Write(Machine& machine, uint8_t bus, uint8_t device, uint32_t offset, std::vector<uint8_t> bytes) {
  machine.write(bus, device, 0, offset, bytes);
}

struct Case {
  std::string name;
  std::function<void(Hierarchy&)> change;
  uint8_t bus, device;
  uint16_t reached;  // the Device ID a cycle to bus:device.0 reads after the change
};

TEST(RouteChanges, EveryChangeThatMovesARouteIsSeenByTheNextCycle) {
  const Case cases[] = {
      {"inner bridge renumbered with one write of all three numbers",
       [](Hierarchy& h) { Write(h.machine, 1, 1, reg::kPrimaryBus, {1, 3, 3}); }, 3, 0, kInner},
      {"the old number of a renumbered bridge reaches nothing",
       [](Hierarchy& h) { Write(h.machine, 1, 1, reg::kPrimaryBus, {1, 3, 3}); }, 2, 0, kAbsent},
      {"Secondary alone, one byte",
       [](Hierarchy& h) { Write(h.machine, 0, 0x1e, reg::kSecondaryBus, {3}); }, 3, 2, kOuter},
      {"Subordinate of the outer bridge lowered below the inner bus",
       [](Hierarchy& h) { Write(h.machine, 0, 0x1e, reg::kSubordinateBus, {1}); }, 2, 0, kAbsent},
      {"a dword write from the Primary register on",
       [](Hierarchy& h) { h.machine.write_register(1, 1, 0, reg::kPrimaryBus, 4, 0x00030301); }, 3, 0,
       kInner},
      {"a write that ends in Secondary",
       [](Hierarchy& h) { Write(h.machine, 0, 0x1e, reg::kSecondaryBus - 3, {0, 0, 0, 4}); }, 4, 2, kOuter},
      {"the outer bridge renumbered moves the bus behind it out of reach",
       [](Hierarchy& h) { Write(h.machine, 0, 0x1e, reg::kPrimaryBus, {0, 8, 9}); }, 1, 2, kAbsent},
      {"the outer bridge renumbered: its own bus follows",
       [](Hierarchy& h) { Write(h.machine, 0, 0x1e, reg::kPrimaryBus, {0, 8, 9}); }, 8, 2, kOuter},
      {"renumbered through a known function's write",
       [](Hierarchy& h) {
         const uint8_t numbers[] = {1, 3, 3};
         h.machine.write_function(h.inner, reg::kPrimaryBus, numbers);
       },
       3, 0, kInner},
      {"a card with a bridge inserted claims a bus that went nowhere",
       [](Hierarchy& h) { h.machine.insert_card(1, BridgeCard(5)); }, 5, 0, kCard},
      {"a device with a bridge added claims a bus that went nowhere",
       [](Hierarchy& h) {
         h.machine.add_device(h.machine.root_segment(), 0x10, single(bridge(7, 7, {at(0, adapter(kCard))})));
       },
       7, 0, kCard},
      {"a card's bus gone with the card",
       [](Hierarchy& h) {
         h.machine.insert_card(1, BridgeCard(5));
         Reached(h.machine, 5, 0);
         h.machine.remove_card(1);
       },
       5, 0, kAbsent},
      {"a bridge removed hands the buses it claimed to the next bridge covering them",
       [](Hierarchy& h) {
         Write(h.machine, 0, 0x1f, reg::kPrimaryBus, {0, 1, 1});  // 00:1f now covers bus 1 too
         Reached(h.machine, 1, 0);
         h.machine.remove_device(h.machine.root_segment(), 0x1e);
       },
       1, 0, kSpare},
      {"a bridge added in front of another (lower device number) takes its buses",
       [](Hierarchy& h) {
         h.machine.add_device(h.machine.root_segment(), 0x02, single(bridge(6, 6, {at(0, adapter(kCard))})));
       },
       6, 0, kCard},
  };
  for (const Case& c : cases) {
    Hierarchy h;
    // Every route the cases touch, taken once so that it is remembered.
    for (uint8_t bus = 0; bus < 10; ++bus) {
      for (uint8_t device : {0, 1, 2}) Reached(h.machine, bus, device);
    }
    c.change(h);
    EXPECT_EQ(Reached(h.machine, c.bus, c.device), c.reached) << c.name;
  }
}

TEST(RouteChanges, AKnownFunctionFollowsItsBusNumberAndIsUnreachableWhileNoBridgeRoutesToIt) {
  Hierarchy h;
  uint8_t id[2] = {};
  ASSERT_TRUE(h.machine.read_function(h.inner_adapter, reg::kVendorId, id).answered);
  EXPECT_EQ(h.machine.function(h.inner_adapter)->bus, 2);

  Write(h.machine, 1, 1, reg::kSecondaryBus, {0});  // the inner bridge forwards nothing now
  EXPECT_EQ(h.machine.read_function(h.inner_adapter, reg::kVendorId, id).transferred, 0u);
  EXPECT_FALSE(h.machine.function(h.inner_adapter)->bus);
  const std::size_t logged = h.machine.write_log().size();
  const uint8_t latency = 0x40;
  EXPECT_FALSE(h.machine.write_function(h.inner_adapter, reg::kLatencyTimer, {&latency, 1}).answered);
  EXPECT_EQ(h.machine.write_log().size(), logged) << "a write that no cycle carried is not logged";

  Write(h.machine, 1, 1, reg::kSecondaryBus, {3, 3});
  EXPECT_EQ(h.machine.function(h.inner_adapter)->bus, 3);
  EXPECT_TRUE(h.machine.write_function(h.inner_adapter, reg::kLatencyTimer, {&latency, 1}).answered);
  const WriteRecord last = h.machine.write_log().back();
  EXPECT_EQ(last.bus, 3);
  EXPECT_EQ(last.device, 0);
  EXPECT_EQ(last.stuck, (std::vector<uint8_t>{0x40}));

  h.machine.remove_device(h.machine.root_segment(), 0x1e);
  EXPECT_FALSE(h.machine.contains(h.inner_adapter));
  EXPECT_EQ(h.machine.read_function(h.inner_adapter, reg::kVendorId, id).transferred, 0u);
}

}  // namespace
}  // namespace pcihw::test
