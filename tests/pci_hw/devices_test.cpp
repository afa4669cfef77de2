// Which function numbers a device answers on.
#include <gtest/gtest.h>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

// The adapter from the fixtures, moved to another function number, so that a device can be put
// together from several.
FunctionSpec numbered(uint8_t number, uint16_t device_id) {
  FunctionSpec spec = adapter(device_id);
  spec.number = number;
  return spec;
}

// Number 2 is left out on purpose: functions need not be contiguous, and software has to probe
// past the gap.
TEST(Devices, AMultiFunctionDeviceAnswersOnItsFunctionsWithHeaderBit7) {
  Machine machine;
  DeviceSpec device;
  device.functions = {numbered(0, 0xA0), numbered(1, 0xA1), numbered(3, 0xA3)};
  machine.add_device(machine.root_segment(), 5, device);
  for (uint8_t function : {0, 1, 3}) {
    // Device IDs are 0xA0 plus the number, so a cycle reaching the wrong function would show.
    EXPECT_EQ(machine.read_register(0, 5, function, reg::kDeviceId, 2), 0xA0u + function);
    EXPECT_EQ(machine.read_register(0, 5, function, reg::kHeaderType, 1), 0x80u);
  }
  // 0xFFFF is what a read returns when nothing answers. 2 is the gap; 4 and 7 lie above the last
  // function.
  for (uint8_t function : {2, 4, 7}) EXPECT_EQ(vendor(machine, 0, 5, function), 0xFFFF);
}

TEST(Devices, ASingleFunctionDeviceAnswersOnlyOnFunction0UnlessItIgnoresTheNumber) {
  for (bool every : {false, true}) {
    Machine machine;
    DeviceSpec device = single(adapter(0x9050));
    device.answers_on_every_function = every;
    const FunctionId function0 = machine.add_device(machine.root_segment(), 7, device);
    EXPECT_EQ(machine.read_register(0, 7, 0, reg::kHeaderType, 1), 0u);
    for (uint8_t function = 1; function < 8; ++function) {
      EXPECT_EQ(vendor(machine, 0, 7, function), every ? 0x10b7 : 0xFFFF) << int(function);
    }
    if (every) {
      // The other numbers are the same registers, not copies.
      machine.write_register(0, 7, 6, reg::kLatencyTimer, 1, 0x20);
      EXPECT_EQ(machine.read_register(0, 7, 0, reg::kLatencyTimer, 1), 0x20u);
      EXPECT_EQ(machine.locate(0, 7, 6), function0);
    }
    EXPECT_EQ(machine.functions().size(), 1u) << "reports list the one real function";
  }
}

// Each of the three layouts breaks one rule: no function 0, a number used twice, and a second
// function on a device that answers on every number.
TEST(Devices, BadLayoutsAreRefused) {
  Machine machine;
  DeviceSpec no_function0;
  no_function0.functions = {numbered(1, 1)};
  DeviceSpec twice;
  twice.functions = {numbered(0, 1), numbered(0, 2)};
  DeviceSpec alias_with_more = twice;
  // Renumbering removes the duplicate inherited from the copy, leaving the alias flag as the sole
  // reason to refuse.
  alias_with_more.functions[1].number = 1;
  alias_with_more.answers_on_every_function = true;
  for (const DeviceSpec& device : {no_function0, twice, alias_with_more}) {
    EXPECT_THROW(machine.add_device(machine.root_segment(), 1, device), std::invalid_argument);
  }
  // Succeeds only if the refused devices above left position 1 free.
  machine.add_device(machine.root_segment(), 1, single(adapter(1)));
  EXPECT_THROW(machine.add_device(machine.root_segment(), 1, single(adapter(2))), std::invalid_argument)
      << "position taken";
  // Device numbers have five bits, so 31 is the highest.
  EXPECT_THROW(machine.add_device(machine.root_segment(), 32, single(adapter(2))), std::invalid_argument);
}

}  // namespace
}  // namespace pcihw::test
