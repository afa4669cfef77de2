// The report's numbers: codes, addresses, numbers as short as they go, byte blocks, and bus
// addresses, as the report has always written them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report/config_header.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

std::string Printed(const char* format, unsigned long long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

TEST(Hex, WritesNumbersAsAFormattedPrintWould) {
  const std::vector<uint64_t> values = {0, 1, 0xf, 0x10, 0xff, 0x100, 0x1000, 0xabcdef, 0x80000000,
                                        0xffffffff, 0x100000000ull, 0xfedcba9876543210ull, ~0ull};
  for (uint64_t value : values) {
    const auto low = static_cast<uint32_t>(value);
    EXPECT_EQ(HexNumber(value), Printed("0x%llx", value)) << value;
    EXPECT_EQ(HexCode(low), Printed("0x%08llx", low)) << value;
    EXPECT_EQ(HexAddress(low), Printed("%08llx", low)) << value;
  }
  EXPECT_EQ(HexBytes(std::vector<uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(HexBytes({}), "");
}

TEST(Hex, ByteBlocksReadBackAsTheyWereWrittenAndNothingElseReads) {
  std::vector<uint8_t> every(256);
  for (int i = 0; i < 256; ++i) every[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(BytesFromHex(HexBytes(every)), every);
  EXPECT_EQ(BytesFromHex("00FFaB"), (std::vector<uint8_t>{0x00, 0xff, 0xab})) << "either case";
  EXPECT_EQ(BytesFromHex(""), std::vector<uint8_t>{});
  // Odd lengths, and the characters either side of each range of digits.
  const std::vector<std::string> refused = {"0",  "abc", "/0", "0:", "@0",         "0G",
                                             "`0", "0g",  "0 ", "\xff" "0", std::string("0\0", 2)};
  for (const std::string& text : refused) EXPECT_FALSE(BytesFromHex(text)) << text;
}

TEST(Hex, WritesABusAddressInItsFieldsWidths) {
  EXPECT_EQ(Bdf(0, 0, 0), "00:00.0");
  EXPECT_EQ(Bdf(1, 0x1e, 7), "01:1e.7");
  EXPECT_EQ(Bdf(0xff, 0x1f, 7), "ff:1f.7");
  EXPECT_EQ(Bdf(0x1ab, 0x3f, 0xf), "ab:1f.7") << "each field cut to its width";
}

}  // namespace
}  // namespace ferro::sim
