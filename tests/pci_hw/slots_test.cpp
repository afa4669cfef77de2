// Slots: cards inserted and removed at run time, and the observers told of it.
#include <gtest/gtest.h>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

// A bridge at 00:1e covers buses 1-8. On its segment, slot 1 is placed over an adapter that is
// already there and slot 3 over an empty position. The slots are added before the observer, and
// the tests expect events to hold only what they cause themselves.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override {
    const FunctionId hotplug_bridge =
        machine.add_device(machine.root_segment(), 0x1e, single(bridge(1, 8, {at(1, adapter(0x1229))})));
    behind = *machine.secondary_segment(hotplug_bridge);
    machine.add_slot(1, behind, 1);
    machine.add_slot(3, behind, 3);
    observer = machine.add_slot_observer([this](const SlotEvent& event) { events.push_back(event); });
  }

  // A two-function card whose Device IDs, 0x9050 and 0x9051, tell function 0 from function 1.
  static Card nic() {
    FunctionSpec f1 = adapter(0x9051);
    f1.number = 1;
    return Card{"nic", DeviceSpec{{adapter(0x9050), f1}, false}};
  }

  Machine machine;
  SegmentId behind{};
  int observer = 0;
  std::vector<SlotEvent> events;
};

TEST_F(Slots, InsertedCardAnswersAtTheSlotsPositionAndRemovalTakesItAway) {
  EXPECT_FALSE(machine.slot(3)->occupant);
  EXPECT_TRUE(machine.slot(1)->occupant) << "a device present at boot occupies its slot";

  // The returned id is that of function 0, which also stands for the whole card as the slot's
  // occupant; function 1 has to be located by its address.
  const FunctionId function0 = machine.insert_card(3, nic());
  EXPECT_EQ(machine.read_register(1, 3, 0, reg::kDeviceId, 2), 0x9050u);
  EXPECT_EQ(machine.read_register(1, 3, 1, reg::kDeviceId, 2), 0x9051u);
  EXPECT_EQ(machine.slot(3)->occupant, function0);
  EXPECT_EQ(machine.slot(3)->card, "nic");
  EXPECT_EQ(machine.function(function0)->slot, 3u);
  EXPECT_EQ(machine.function(*machine.locate(1, 3, 1))->slot, 3u) << "every function of the card";
  EXPECT_EQ(machine.slot_of(*machine.locate(1, 3, 1)), 3u);
  EXPECT_EQ(machine.slot_of(*machine.locate(1, 1, 0)), 1u) << "a device present at boot";
  EXPECT_FALSE(machine.slot_of(*machine.locate(0, 0x1e, 0))) << "a function in no slot";

  machine.remove_card(3);
  EXPECT_EQ(vendor(machine, 1, 3), 0xFFFF);
  EXPECT_EQ(vendor(machine, 1, 3, 1), 0xFFFF);
  // The id is kept past the removal on purpose: a lookup with a stale id must come back empty.
  EXPECT_FALSE(machine.function(function0)) << "its identity is gone";
  EXPECT_FALSE(machine.slot_of(function0));
  EXPECT_FALSE(machine.slot(3)->occupant);

  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].occupied);
  EXPECT_EQ(events[0].slot, 3u);
  EXPECT_EQ(events[0].segment, behind);
  EXPECT_EQ(events[0].device, 3);
  EXPECT_EQ(events[0].card, "nic");
  EXPECT_FALSE(events[1].occupied);

  // The same card in the same position gets a fresh id, so an id held from before the removal
  // cannot come to mean the new card. This insertion adds a third event, hence the count is
  // checked before it.
  EXPECT_NE(machine.insert_card(3, nic()), function0) << "a new card is a new function";
}

TEST_F(Slots, ABridgeCardBringsItsOwnSegmentWithDevicesBehindIt) {
  const Card bridge_card{"bridge", single(bridge(0, 0, {at(0, adapter(0x7777)), at(2, adapter(0x8888))}))};
  const FunctionId card_bridge = machine.insert_card(3, bridge_card);
  EXPECT_EQ(machine.read_register(1, 3, 0, reg::kHeaderType, 1), 1u);
  // The fixture's bridge and adapter, plus the card's bridge and the two adapters behind it.
  EXPECT_EQ(machine.functions().size(), 5u);

  // Reached once the bridges above and the card's bridge are numbered for it.
  machine.write_register(1, 3, 0, reg::kPrimaryBus, 4, 0x00090901);
  // The dword carries Primary 1, Secondary 9 and Subordinate 9 from its low byte up. The card's
  // bridge now claims bus 9, but the bridge above it covers 1-8, so the cycle does not get that
  // far.
  EXPECT_EQ(machine.read_register(9, 0, 0, reg::kDeviceId, 2), 0xFFFFu) << "parent Subordinate is 8";
  machine.write_register(0, 0x1e, 0, reg::kSubordinateBus, 1, 9);
  EXPECT_EQ(machine.read_register(9, 2, 0, reg::kDeviceId, 2), 0x8888u);

  // The slot lies on the card's own segment, so removing the card takes away the segment the slot
  // belongs to, and the slot must go as well.
  machine.add_slot(7, *machine.secondary_segment(card_bridge), 2);
  machine.remove_card(3);
  EXPECT_EQ(machine.functions().size(), 2u);
  EXPECT_FALSE(machine.slot(7)) << "a slot behind a removed bridge goes with it";
  EXPECT_EQ(vendor(machine, 9, 2), 0xFFFF);
}

TEST_F(Slots, MisuseIsRefusedAndTellsNoObserver) {
  EXPECT_THROW(machine.insert_card(1, nic()), std::invalid_argument) << "occupied";
  EXPECT_THROW(machine.insert_card(9, nic()), std::invalid_argument) << "no such slot";
  EXPECT_THROW(machine.remove_card(3), std::invalid_argument) << "empty";
  Card broken = nic();
  // A BAR size of 100 is not a power of two. The bad BAR is on the second function, so the check
  // that slot 3 is still empty also shows that function 0 was not left behind when the card was
  // refused.
  broken.device.functions[1].bars = {{BarKind::mem, 100}};
  EXPECT_THROW(machine.insert_card(3, broken), std::invalid_argument);
  EXPECT_FALSE(machine.slot(3)->occupant);
  // The two refusals are separate rules: here number 3 is taken while position 4 is free, and next
  // number 4 is free while position 3 is taken.
  EXPECT_THROW(machine.add_slot(3, behind, 4), std::invalid_argument) << "number in use";
  EXPECT_THROW(machine.add_slot(4, behind, 3), std::invalid_argument) << "position in use";
  EXPECT_TRUE(events.empty());
}

TEST_F(Slots, AnObserverMayCallBackIntoTheMachineAndCanBeRemoved) {
  uint16_t seen = 0;
  // Reads configuration space from inside the notification. The vendor comes back only if the card
  // is already routable when observers are told and the machine accepts calls from within one.
  machine.add_slot_observer([&](const SlotEvent& event) {
    if (event.occupied) seen = vendor(machine, 1, event.device);
  });
  machine.insert_card(3, nic());
  EXPECT_EQ(seen, 0x10b7);
  machine.remove_slot_observer(observer);
  machine.remove_card(3);
  // The fixture's observer saw the insertion but was taken off before the removal.
  EXPECT_EQ(events.size(), 1u);
}

// Users of the machine rely on the order: the simulator's own observer, added first, runs before
// the bus driver's, which has the bus enumerated again.
TEST_F(Slots, ObserversAreToldInTheOrderTheyWereAdded) {
  std::vector<int> told;
  const int first = machine.add_slot_observer([&](const SlotEvent&) { told.push_back(1); });
  const int second = machine.add_slot_observer([&](const SlotEvent&) { told.push_back(2); });
  machine.add_slot_observer([&](const SlotEvent&) { told.push_back(3); });
  machine.remove_slot_observer(second);
  // Added after the second observer has gone: it must go to the end and not into the freed place,
  // which would give 1, 4, 3.
  machine.add_slot_observer([&](const SlotEvent&) { told.push_back(4); });
  machine.insert_card(3, nic());
  EXPECT_EQ(told, (std::vector<int>{1, 3, 4}));
  machine.remove_slot_observer(first);
  machine.remove_card(3);
  // The list is not cleared in between, so the removal appends 3 and 4 to the earlier three
  // entries.
  EXPECT_EQ(told, (std::vector<int>{1, 3, 4, 3, 4}));
}

}  // namespace
}  // namespace pcihw::test
