// The textual forms on their own, for the edges the whole-scenario tests do not reach.
#include <gtest/gtest.h>

#include "text_forms.h"

namespace ferro::scenario {
namespace {

TEST(TextForms, NumbersAtTheEdgesOf64Bits) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more, below, must give no
  // number instead of wrapping to 0.
  EXPECT_EQ(ParseNumber("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseNumber("0xffffffffffffffff"), UINT64_MAX);
  EXPECT_EQ(ParseNumber("0x00000000000000000001"), 1u);  // leading zeros do not overflow
  EXPECT_EQ(ParseNumber("18446744073709551616"), std::nullopt);
  // 2^64 in hex has 17 digits, yet the 20 digits above parse to 1, so the digit count alone can't
  // decide what overflows.
  EXPECT_EQ(ParseNumber("0x10000000000000000"), std::nullopt);
  EXPECT_EQ(ParseNumber(""), std::nullopt);
  EXPECT_EQ(ParseNumber("+1"), std::nullopt);
}

TEST(TextForms, PositionsAndAddresses) {
  auto at = ParseDeviceFunction("1F.7");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->device, 0x1f);
  EXPECT_EQ(at->function, 7);
  // A function ends at 7 and a device at 0x1f, so 8 and 0x20 are just past the range. "001.0" has
  // a fitting value but one digit too many.
  for (const char* bad : {"1f.8", "20.0", "1f", ".0", "1f.", "001.0", "1f.0.0", "g.0"}) {
    EXPECT_FALSE(ParseDeviceFunction(bad)) << bad;
  }
  auto bdf = ParseBusAddress("ff:1e.3");
  ASSERT_TRUE(bdf);
  EXPECT_EQ(bdf->bus, 0xff);
  EXPECT_EQ(bdf->device, 0x1e);
  EXPECT_EQ(bdf->function, 3);
  // Bus 0x100 is one past a byte. "00.0" is a valid device and function, but the bus may not be
  // left out.
  for (const char* bad : {"100:00.0", "00:00", "00.0", ":00.0", "00:20.0"}) {
    EXPECT_FALSE(ParseBusAddress(bad)) << bad;
  }
}

TEST(TextForms, IdsClassesBarsAndBytes) {
  auto id = ParsePciId("10B7:9050");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, 0x10b7);
  EXPECT_EQ(id->device, 0x9050);
  EXPECT_FALSE(ParsePciId("10b7:905"));
  EXPECT_FALSE(ParsePciId("10b79050"));

  auto code = ParseClassCode("0c0330");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->base, 0x0c);
  EXPECT_EQ(code->sub, 0x03);
  EXPECT_EQ(code->interface, 0x30);
  EXPECT_FALSE(ParseClassCode("0c03300"));

  auto bar = ParseBar("prefetch64 0x100000000");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->kind, BarKind::Prefetch64);
  // 0x100000000 is 2^32, which would become 0 if the size were cut to 32 bits.
  EXPECT_EQ(bar->size, 0x100000000ull);
  EXPECT_FALSE(ParseBar("MEM 0x10"));  // kinds are lowercase words
  EXPECT_FALSE(ParseBar("mem 0x10 extra"));

  EXPECT_EQ(ParseHexBytes("0a 0B ff"), (std::vector<std::uint8_t>{0x0a, 0x0b, 0xff}));
  // Empty text is a valid list of no bytes, distinct from the failures below.
  EXPECT_EQ(ParseHexBytes(""), std::vector<std::uint8_t>{});
  EXPECT_FALSE(ParseHexBytes("0a0"));
  // Two digits in total, but the space splits the pair.
  EXPECT_FALSE(ParseHexBytes("0 a"));
}

}  // namespace
}  // namespace ferro::scenario
