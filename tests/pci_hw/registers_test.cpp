// Per-bit behaviour of configuration registers: BAR sizing, Command, Status, the writable and
// read-only parts of type 0 and type 1 headers, and accesses at the end of the space.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFF;

struct BarCase {
  const char* name;
  BarSpec bar;
  uint32_t lower;  // BAR 0 after all-ones
  uint32_t upper;  // BAR 1 after all-ones (the upper half of a 64-bit BAR, else unimplemented)
};

class BarSizing : public ::testing::TestWithParam<BarCase> {};

// Address bits below the size are fixed at zero and the low type bits are fixed too, so writing
// all ones reveals the size: a 0x4000-byte 64-bit BAR reads 0xFFFFC000 | 4 = 0xFFFFC004.
TEST_P(BarSizing, ReadsBackItsSizeMaskAfterAllOnes) {
  const BarCase& c = GetParam();
  Machine machine;
  machine.add_device(machine.root_segment(), 3, single(adapter(0x9050, {c.bar})));
  // Writes all six registers, so that those no BAR uses are shown to stay zero after a write and
  // not merely by default.
  for (uint32_t bar = 0; bar < 6; ++bar) machine.write_register(0, 3, 0, reg::kBar0 + 4 * bar, 4, kAllOnes);
  EXPECT_EQ(machine.read_register(0, 3, 0, reg::kBar0, 4), c.lower);
  EXPECT_EQ(machine.read_register(0, 3, 0, reg::kBar0 + 4, 4), c.upper);
  EXPECT_EQ(machine.read_register(0, 3, 0, reg::kBar0 + 8, 4), 0u) << "unimplemented BAR";
}

// The I/O kinds carry bit 0; io16 also leaves the upper sixteen bits at zero. For 8 GiB no size
// bit falls in the lower register, which keeps its type bits 0xC, and the upper one reads
// 0xFFFFFFFE, since the size is 2 in units of 4 GiB. The last argument turns the case name into
// the test name.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BarSizing,
    ::testing::Values(BarCase{"io4", {BarKind::io, 4}, 0xFFFFFFFD, 0},
                      BarCase{"io64", {BarKind::io, 0x40}, 0xFFFFFFC1, 0},
                      BarCase{"io16", {BarKind::io16, 0x100}, 0x0000FF01, 0},
                      BarCase{"mem", {BarKind::mem, 0x1000}, 0xFFFFF000, 0},
                      BarCase{"mem2G", {BarKind::mem, 0x80000000}, 0x80000000, 0},
                      BarCase{"prefetch", {BarKind::prefetch, 0x100000}, 0xFFF00008, 0},
                      BarCase{"mem64", {BarKind::mem64, 0x4000}, 0xFFFFC004, 0xFFFFFFFF},
                      BarCase{"prefetch64", {BarKind::prefetch64, 0x100000}, 0xFFF0000C, 0xFFFFFFFF},
                      BarCase{"prefetch64_8G", {BarKind::prefetch64, uint64_t{8} << 30}, 0x0000000C,
                              0xFFFFFFFE}),
    [](const auto& info) { return std::string(info.param.name); });

// The 64-bit BAR takes two registers, so the layout is I/O in 0, memory in 1 and 2, prefetchable
// in 3, memory in 4, and 5 unused.
TEST(Bars, OneWideWriteSizesEveryRegisterAndAddressesStickAboveTheSize) {
  Machine machine;
  machine.add_device(machine.root_segment(), 1,
                     single(adapter(0x1229, {{BarKind::io, 4}, {BarKind::mem64, 0x1000},
                                             {BarKind::prefetch, 0x10000}, {BarKind::mem, 0x100000}})));
  // Six registers of four bytes, written and read back as one access.
  std::array<uint8_t, 24> ones;
  ones.fill(0xFF);
  EXPECT_EQ(machine.write(0, 1, 0, reg::kBar0, ones).transferred, 24u);
  std::array<uint32_t, 6> bars{};
  std::array<uint8_t, 24> back{};
  EXPECT_EQ(machine.read(0, 1, 0, reg::kBar0, back).transferred, 24u);
  // Configuration bytes are little-endian, so this plain copy gives the right words on a
  // little-endian host.
  std::memcpy(bars.data(), back.data(), back.size());
  EXPECT_EQ(bars, (std::array<uint32_t, 6>{0xFFFFFFFD, 0xFFFFF004, 0xFFFFFFFF, 0xFFFF0008, 0xFFF00000, 0}));

  machine.write_register(0, 1, 0, reg::kBar0, 4, 0x00012346);  // bit 1 reserved, bit 0 fixed
  EXPECT_EQ(machine.read_register(0, 1, 0, reg::kBar0, 4), 0x00012345u);
  // Register 4 is the 1 MiB BAR: the low twenty bits of the address are dropped.
  machine.write_register(0, 1, 0, reg::kBar0 + 16, 4, 0xFEB12345);
  EXPECT_EQ(machine.read_register(0, 1, 0, reg::kBar0 + 16, 4), 0xFEB00000u);
}

// The last case needs 1 + 3 * 2 = 7 registers, one more than a type 0 header has. The other two
// break the size rules: a size that is no power of two, and an I/O size below the minimum.
TEST(Bars, ABadDescriptionIsRefusedNamingTheField) {
  Machine machine;
  const struct {
    std::vector<BarSpec> bars;
    const char* expected;
  } cases[] = {
      {{{BarKind::mem, 0x3000}}, "bars[0]: size 0x3000 is not a power of two"},
      {{{BarKind::io, 2}}, "bars[0]: size 0x2 is outside"},
      {{{BarKind::mem, 0x1000}, {BarKind::mem64, 0x1000}, {BarKind::mem64, 0x1000}, {BarKind::mem64, 0x1000}},
       "has 6 base address registers"},
  };
  for (const auto& c : cases) {
    try {
      machine.add_device(machine.root_segment(), 2, single(adapter(1, c.bars)));
      ADD_FAILURE() << "accepted: " << c.expected;
    } catch (const std::invalid_argument& problem) {
      // Searches for a part of the message, so text around the named field may differ.
      EXPECT_NE(std::string(problem.what()).find(c.expected), std::string::npos) << problem.what();
    }
  }
  EXPECT_FALSE(machine.locate(0, 2, 0)) << "nothing was placed";
}

// The mask applies to the firmware's starting value as well as to later writes: 0x0407 under mask
// 0x03FF starts as 0x0007.
TEST(Command, KeepsOnlyTheImplementedBits) {
  const struct {
    uint16_t mask;
    uint16_t firmware;
    uint16_t initial;
    uint16_t after_all_ones;
  } cases[] = {
      {0x03FF, 0x0407, 0x0007, 0x03FF},  // Interrupt Disable not implemented
      {0x07FF, 0x0407, 0x0407, 0x07FF},
      {0x0157, 0x0000, 0x0000, 0x0157},
  };
  for (const auto& c : cases) {
    Machine machine;
    FunctionSpec spec = adapter(0x9050);
    spec.command_mask = c.mask;
    spec.command = c.firmware;
    machine.add_device(machine.root_segment(), 0, single(spec));
    EXPECT_EQ(machine.read_register(0, 0, 0, reg::kCommand, 2), c.initial);
    machine.write_register(0, 0, 0, reg::kCommand, 2, 0xFFFF);
    EXPECT_EQ(machine.read_register(0, 0, 0, reg::kCommand, 2), c.after_all_ones);
    machine.write_register(0, 0, 0, reg::kCommand, 2, 0);
    EXPECT_EQ(machine.read_register(0, 0, 0, reg::kCommand, 2), 0u);
  }
}

// Error bits are cleared by writing one to them. The start value is 0x93B0; writing 0x8000 takes
// away just that bit and leaves 0x13B0, and all ones then clears 0x1000 and 0x0100 while the
// read-only 0x02B0 stays.
TEST(Status, ReadOnlyBitsStayAndErrorBitsClearOnlyWhereOneIsWritten) {
  Machine machine;
  FunctionSpec spec = adapter(0x9050);
  spec.status = 0x02B0 | 0x8100 | 0x1000;  // DEVSEL medium, FB2B, 66 MHz, caps; three errors
  machine.add_device(machine.root_segment(), 0, single(spec));
  // Writing zeros must clear nothing; an ordinary writable register would lose its value here.
  machine.write_register(0, 0, 0, reg::kStatus, 2, 0x0000);
  EXPECT_EQ(machine.read_register(0, 0, 0, reg::kStatus, 2), 0x93B0u);
  machine.write_register(0, 0, 0, reg::kStatus, 2, 0x8000);
  EXPECT_EQ(machine.read_register(0, 0, 0, reg::kStatus, 2), 0x13B0u);
  machine.write_register(0, 0, 0, reg::kStatus, 2, 0xFFFF);
  EXPECT_EQ(machine.read_register(0, 0, 0, reg::kStatus, 2), 0x02B0u);
}

TEST(Type0Header, IdentityIsReadOnlyAndTheTimersAndLineAreWritable) {
  Machine machine;
  FunctionSpec spec = adapter(0x9050);
  spec.revision = 0x30;
  spec.subsystem_vendor_id = 0x10b7;
  spec.subsystem_id = 0x1000;
  spec.interrupt_pin = 1;
  machine.add_device(machine.root_segment(), 0, single(spec));
  // Taken before the write, so the read-only bytes can be compared with their own earlier values.
  const auto before = machine.function(*machine.locate(0, 0, 0))->config;

  // Covers the whole standard header, 0x00 to 0x3F, in one access.
  std::array<uint8_t, 64> ones;
  ones.fill(0xFF);
  machine.write(0, 0, 0, 0, ones);
  const auto after = machine.function(*machine.locate(0, 0, 0))->config;

  // Vendor and device ID, revision and class, Header Type, BIST, the subsystem IDs and Interrupt
  // Pin.
  for (uint32_t offset : {0x00u, 0x01u, 0x02u, 0x03u, 0x08u, 0x09u, 0x0Au, 0x0Bu, 0x0Eu, 0x0Fu, 0x2Cu,
                          0x2Du, 0x2Eu, 0x2Fu, 0x3Du}) {
    EXPECT_EQ(after[offset], before[offset]) << "offset " << offset;
  }
  EXPECT_EQ(after[reg::kCacheLineSize], 0xFF);
  EXPECT_EQ(after[reg::kLatencyTimer], 0xFF);
  EXPECT_EQ(after[reg::kInterruptLine], 0xFF);
  EXPECT_EQ(after[reg::kInterruptPin], 1);
  // The function has neither an expansion ROM nor a capability list, so these registers stay zero
  // even after ones are written.
  for (uint32_t offset = 0x30; offset < 0x38; ++offset) EXPECT_EQ(after[offset], 0) << "ROM or caps";
}

// Checks the bridge's registers at their starting values, then writes ones over the type 1 part of
// the header and checks which bits took them.
TEST(Type1Header, BridgeRegistersHaveTheirFixedAndWritableBits) {
  Machine machine;
  FunctionSpec spec = bridge(1, 4);
  // 0x02A0 is read-only; 0x2000 is an error bit, which the write of ones below clears.
  spec.bridge->secondary_status = 0x02A0 | 0x2000;
  machine.add_device(machine.root_segment(), 0x1e, single(spec));
  EXPECT_EQ(machine.read_register(0, 0x1e, 0, reg::kHeaderType, 1), 1u);
  // From the low byte up: primary 0, secondary 1, subordinate 4, secondary latency timer 0.
  EXPECT_EQ(machine.read_register(0, 0x1e, 0, reg::kPrimaryBus, 4), 0x00040100u);
  // Base and limit each read 1 in their low four bits, which marks 64-bit prefetchable addressing.
  EXPECT_EQ(machine.read_register(0, 0x1e, 0, reg::kPrefetchBase, 4), 0x00010001u);

  std::array<uint8_t, 0x28> ones;
  ones.fill(0xFF);
  machine.write(0, 0x1e, 0, reg::kBar0, ones);  // 0x10 .. 0x37
  machine.write_register(0, 0x1e, 0, reg::kBridgeControl, 2, 0xFFFF);
  // In a type 1 header the expansion ROM register is at 0x38, not 0x30; this bridge has none, so
  // it reads zero.
  machine.write_register(0, 0x1e, 0, 0x38, 4, kAllOnes);

  // The bridge now answers to bus 0xFF behind it, but its own registers are on bus 0.
  const struct {
    uint32_t offset, width, value;
  } expected[] = {
      {reg::kBar0, 4, 0},        {reg::kBar0 + 4, 4, 0},    {reg::kPrimaryBus, 4, kAllOnes},
      {reg::kIoBase, 1, 0xF0},   {reg::kIoLimit, 1, 0xF0},  {reg::kSecondaryStatus, 2, 0x02A0},
      {reg::kMemoryBase, 2, 0xFFF0}, {reg::kMemoryLimit, 2, 0xFFF0}, {reg::kPrefetchBase, 2, 0xFFF1},
      {reg::kPrefetchLimit, 2, 0xFFF1}, {reg::kPrefetchBaseUpper, 4, kAllOnes},
      {reg::kPrefetchLimitUpper, 4, kAllOnes}, {0x30, 4, 0}, {0x34, 1, 0}, {0x38, 4, 0},
      {reg::kBridgeControl, 2, 0x0BFF},
  };
  // The window registers keep their low four bits fixed: 0xF0 and 0xFFF0 where these are 0, 0xFFF1
  // for the prefetchable pair. Bridge Control reads 0x0BFF because bit 10 and bits 12 to 15 don't
  // take a one.
  for (const auto& e : expected) {
    EXPECT_EQ(machine.read_register(0, 0x1e, 0, e.offset, e.width), e.value) << "offset " << e.offset;
  }
}

// The space is 256 bytes, and an access transfers what fits from its offset on: 4 bytes at 254
// give 2, 300 at 0 give 256, and an offset of 256 or more gives none. Reads and writes are clipped
// alike.
TEST(Access, LengthsAreClippedAtTheEndOfTheSpace) {
  Machine machine;
  machine.add_device(machine.root_segment(), 0, single(adapter(0x9050)));
  const struct {
    uint32_t offset;
    size_t length;
    uint32_t transferred;
  } cases[] = {{254, 4, 2}, {255, 2, 1}, {256, 4, 0}, {0x1000, 1, 0}, {0, 64, 64}, {0, 300, 256}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buffer(c.length, 0xAB);
    EXPECT_EQ(machine.read(0, 0, 0, c.offset, buffer).transferred, c.transferred) << c.offset;
    for (size_t i = c.transferred; i < c.length; ++i) ASSERT_EQ(buffer[i], 0xAB) << "untouched past the end";
    EXPECT_EQ(machine.write(0, 0, 0, c.offset, buffer).transferred, c.transferred) << c.offset;
  }
  // The last whole register of the space, ending exactly at byte 0xFF, so nothing is clipped.
  machine.write_register(0, 0, 0, 0xFC, 4, 0x11223344);
  EXPECT_EQ(machine.read_register(0, 0, 0, 0xFC, 4), 0x11223344u) << "device-specific bytes are writable";
}

}  // namespace
}  // namespace pcihw::test
