// Configuration cycles reach a bus behind bridges only through their current bus numbers.
#include <gtest/gtest.h>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

constexpr uint16_t kAbsent = 0xFFFF;

// Writes the three registers as one three-byte write starting at kPrimaryBus, so no cycle runs
// between them with a mix of old and new numbers. The array order must match the register order:
// Primary, Secondary, Subordinate.
void set_bus_numbers(Machine& machine, uint8_t bus, uint8_t device, uint8_t primary, uint8_t secondary,
                     uint8_t subordinate) {
  const uint8_t numbers[3] = {primary, secondary, subordinate};
  machine.write(bus, device, 0, reg::kPrimaryBus, numbers);
}

TEST(Routing, AFunctionBehindABridgeIsReachableOnlyOnceTheBridgeCoversItsBus) {
  Machine machine;
  machine.add_device(machine.root_segment(), 0x1e, single(bridge(0, 0, {at(3, adapter(0x9050))})));
  // Bus 0 is in the list because the bridge's Secondary is still 0: that must not let the adapter
  // show up on the root bus as device 3.
  for (uint8_t bus : {0, 1, 2, 0xFF}) EXPECT_EQ(vendor(machine, bus, 3), kAbsent) << int(bus);

  set_bus_numbers(machine, 0, 0x1e, 0, 2, 2);
  EXPECT_EQ(vendor(machine, 2, 3), 0x10b7);
  EXPECT_EQ(vendor(machine, 1, 3), kAbsent);
  EXPECT_EQ(vendor(machine, 3, 3), kAbsent);
  EXPECT_EQ(machine.function(*machine.locate(2, 3, 0))->bus, 2);

  // Renumbering takes effect for the next cycle; the old number reaches nothing.
  set_bus_numbers(machine, 0, 0x1e, 0, 5, 9);
  EXPECT_EQ(vendor(machine, 2, 3), kAbsent);
  EXPECT_EQ(vendor(machine, 5, 3), 0x10b7);
  EXPECT_EQ(vendor(machine, 6, 3), kAbsent) << "a bus above Secondary goes further down, not to the segment";
}

TEST(Routing, NestedBridgesForwardDownTheChain) {
  Machine machine;
  // The inner bridge starts without numbers and sits on bus 1, so it can be numbered later only
  // because the outer bridge already covers bus 1.
  const FunctionSpec inner = bridge(0, 0, {at(0, adapter(0x2222))});
  machine.add_device(machine.root_segment(), 0x1e,
                     single(bridge(1, 1, {at(1, inner), at(2, adapter(0x1111))})));
  EXPECT_EQ(vendor(machine, 1, 2), 0x10b7);
  EXPECT_EQ(vendor(machine, 1, 1), 0x8086) << "the inner bridge itself sits on bus 1";

  set_bus_numbers(machine, 1, 1, 1, 2, 2);
  // Both bridges must cover a bus: the inner one now claims 2-2, but the outer one still claims
  // 1-1, so the cycle stops at the root segment.
  EXPECT_EQ(vendor(machine, 2, 0), kAbsent) << "the outer bridge's Subordinate stops bus 2";

  // Raises the outer range from 1-1 to 1-2 with a one-byte write, leaving its Primary and
  // Secondary as they were.
  machine.write_register(0, 0x1e, 0, reg::kSubordinateBus, 1, 2);
  EXPECT_EQ(machine.read_register(2, 0, 0, reg::kDeviceId, 2), 0x2222u);
  EXPECT_EQ(vendor(machine, 1, 2), 0x10b7) << "bus 1 still delivered to the outer segment";

  const auto info = machine.function(*machine.locate(2, 0, 0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->bus, 2);
  // Looks the segment up both ways, by routing bus 2 down from the root and by asking the inner
  // bridge for its secondary segment; the two must agree.
  EXPECT_EQ(machine.segment_for_bus(2), machine.secondary_segment(*machine.locate(1, 1, 0)));
}

TEST(Routing, UnroutedCyclesReadAllOnesAndWritesChangeNothing) {
  Machine machine(0x10);
  machine.add_device(machine.root_segment(), 0, single(adapter(0x9050)));
  machine.add_device(machine.root_segment(), 0x1e, single(bridge(0x11, 0x11)));

  EXPECT_EQ(vendor(machine, 0x10, 0), 0x10b7) << "the root bus number is configurable";
  // Filled with zeros first, so the 0xFF bytes checked below must come from the read itself.
  std::vector<uint8_t> buffer(64, 0);
  // Three ways to go unanswered: bus 0 is not the root here, bus 0x11 is covered by the bridge but
  // has no device behind it, and bus 0x12 is covered by no bridge. The full 64 bytes still count
  // as transferred, since the cycles ran.
  for (uint8_t bus : {0x00, 0x11, 0x12}) {
    const AccessResult result = machine.read(bus, 0, 0, 0, buffer);
    EXPECT_FALSE(result.answered);
    EXPECT_EQ(result.transferred, 64u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xFF));
  }
  const AccessResult write = machine.write_register(0x11, 0, 0, reg::kLatencyTimer, 1, 0x40);
  EXPECT_FALSE(write.answered);
  // The adapter on the root bus has the same device and function numbers as the lost write's
  // target, so a misrouted write would show here as 0x40.
  EXPECT_EQ(machine.read_register(0x10, 0, 0, reg::kLatencyTimer, 1), 0u);
  EXPECT_FALSE(machine.read(0x10, 0x20, 0, 0, buffer).answered) << "device number out of range";
  EXPECT_FALSE(machine.read(0x10, 0, 8, 0, buffer).answered) << "function number out of range";
}

TEST(Routing, ReportsShowEachFunctionsCurrentBusAndUnreachableOnesHaveNone) {
  Machine machine;
  machine.add_device(machine.root_segment(), 0x1e, single(bridge(0, 0, {at(4, adapter(0x9050))})));
  // Finds the adapter by its device number, 4, because its bus is the thing that changes; the
  // bridge is device 0x1e and cannot match.
  auto behind = [&] {
    for (const FunctionInfo& info : machine.functions()) {
      if (info.device == 4) return info;
    }
    return FunctionInfo{};
  };
  EXPECT_FALSE(behind().bus);
  set_bus_numbers(machine, 0, 0x1e, 0, 3, 3);
  EXPECT_EQ(behind().bus, 3);
  EXPECT_EQ(machine.functions().size(), 2u);
}

TEST(WriteLog, RecordsWhatEachWriteCarriedAndWhatStuck) {
  Machine machine;
  machine.add_device(machine.root_segment(), 2, single(adapter(0x9050)));
  machine.write_register(0, 2, 0, reg::kCommand, 2, 0xFFFF);
  machine.write_register(1, 2, 0, reg::kCommand, 2, 0x0007);
  const auto log = machine.write_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].offset, reg::kCommand);
  EXPECT_EQ(log[0].written, (std::vector<uint8_t>{0xFF, 0xFF}));
  // Bytes are logged lowest offset first: of the 0xFFFF written to Command, the register kept
  // 0x03FF, logged as FF 03.
  EXPECT_EQ(log[0].stuck, (std::vector<uint8_t>{0xFF, 0x03}));
  EXPECT_TRUE(log[0].answered);
  EXPECT_EQ(log[1].bus, 1);
  // No bridge covers bus 1, yet the write is logged, because a cycle was sent; with no function to
  // keep a value, stuck stays empty.
  EXPECT_FALSE(log[1].answered);
  EXPECT_TRUE(log[1].stuck.empty());
  machine.clear_write_log();
  EXPECT_TRUE(machine.write_log().empty());
}

}  // namespace
}  // namespace pcihw::test
