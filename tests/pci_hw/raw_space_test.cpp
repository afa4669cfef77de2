// Functions given as raw registers: the bytes read as given, writes follow the given masks, and
// the Header Type byte alone decides whether the function routes cycles as a bridge.
#include <gtest/gtest.h>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

void put(std::array<uint8_t, reg::kSpaceSize>& bytes, uint32_t offset, uint32_t width, uint32_t value) {
  for (uint32_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

FunctionSpec raw(uint8_t header_type, uint16_t device_id) {
  FunctionSpec spec;
  spec.raw = RawSpace{};
  put(spec.raw->bytes, reg::kVendorId, 2, 0x1af4);
  put(spec.raw->bytes, reg::kDeviceId, 2, device_id);
  put(spec.raw->bytes, reg::kClassCode + 1, 2, 0x0604);
  spec.raw->bytes[reg::kHeaderType] = header_type;
  // Ignored for a raw function: the bytes say what it is.
  spec.device_id = 0x9999;
  spec.bars = {{BarKind::mem, 0x30}};
  return spec;
}

TEST(RawSpace, ReadsItsBytesAndWritesFollowTheMasks) {
  Machine machine;
  FunctionSpec spec = raw(0x7f, 0x0001);
  put(spec.raw->bytes, reg::kBar0, 4, 0x0000000C);
  put(spec.raw->writable, reg::kBar0, 4, 0xFFFFF000);       // a 4 KiB BAR, whatever its type bits say
  put(spec.raw->bytes, reg::kStatus, 2, 0x8110);             // an error bit and a capability list
  put(spec.raw->write_one_to_clear, reg::kStatus, 2, 0x8000);
  spec.raw->bytes[0x34] = 0xFF;                              // a capability pointer off the end
  machine.add_device(machine.root_segment(), 4, single(spec));

  EXPECT_EQ(machine.read_register(0, 4, 0, reg::kDeviceId, 2), 0x0001u);
  EXPECT_EQ(machine.read_register(0, 4, 0, reg::kHeaderType, 1), 0x7fu);
  EXPECT_EQ(machine.read_register(0, 4, 0, 0x34, 1), 0xFFu);
  machine.write_register(0, 4, 0, reg::kBar0, 4, 0xFFFFFFFF);
  EXPECT_EQ(machine.read_register(0, 4, 0, reg::kBar0, 4), 0xFFFFF00Cu);
  machine.write_register(0, 4, 0, reg::kStatus, 2, 0xFFFF);
  EXPECT_EQ(machine.read_register(0, 4, 0, reg::kStatus, 2), 0x0110u);
  // Nothing is writable that the masks leave out, the Command register included.
  machine.write_register(0, 4, 0, reg::kCommand, 2, 0xFFFF);
  EXPECT_EQ(machine.read_register(0, 4, 0, reg::kCommand, 2), 0u);
  EXPECT_FALSE(machine.functions().front().secondary) << "header 0x7f is no bridge";
}

TEST(RawSpace, AHeaderType1RoutesByItsBusNumbersAndCarriesTheDevicesBehindIt) {
  Machine machine;
  FunctionSpec spec = raw(0x01, 0x0002);
  put(spec.raw->bytes, reg::kPrimaryBus, 3, 0x030300);  // secondary 3, subordinate 3
  put(spec.raw->writable, reg::kPrimaryBus, 3, 0xFFFFFF);
  spec.bridge = BridgeSpec{};
  spec.bridge->devices = {at(0, adapter(0x4242))};
  const FunctionId id = machine.add_device(machine.root_segment(), 2, single(spec));

  ASSERT_TRUE(machine.secondary_segment(id));
  EXPECT_EQ(machine.read_register(3, 0, 0, reg::kDeviceId, 2), 0x4242u);
  machine.write_register(0, 2, 0, reg::kSecondaryBus, 2, 0x0505);
  EXPECT_EQ(vendor(machine, 3, 0), 0xFFFF);
  EXPECT_EQ(machine.read_register(5, 0, 0, reg::kDeviceId, 2), 0x4242u);
}

TEST(RawSpace, DevicesBehindAFunctionThatIsNoBridgeAreRefused) {
  Machine machine;
  FunctionSpec spec = raw(0x00, 0x0003);
  spec.bridge = BridgeSpec{};
  spec.bridge->devices = {at(0, adapter(1))};
  try {
    machine.add_device(machine.root_segment(), 1, single(spec));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "function 0: bridge: a raw function with devices behind it needs header 1 or 2");
  }
}

}  // namespace
}  // namespace pcihw::test
