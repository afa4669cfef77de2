// `ferrosim resources`: one block per resource, its bytes 16 to a line with offsets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "res_files.h"
#include "resources_dump.h"

namespace {

// Eighteen bytes spill two onto a second line, at offset 000010, where padding keeps the text
// column aligned. Bytes that do not print appear as dots.
TEST(ResourcesDump, OneBlockPerResourceWithItsBytes) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 18; ++i) data.push_back(static_cast<uint8_t>(0x41 + i));
  // The empty entry that ResWith puts first is not dumped, nor is the padding after the three data
  // bytes.
  const auto res = ResWith({{6, 1, {0x03, 0x00, 0xFF}}, {11, 1, data}});
  EXPECT_EQ(ferro::sim::DumpResources(res),
            "type 6 (STRINGTABLE), name 1, language 0x0409, 3 bytes\n"
            "  000000  03 00 ff                                          |...|\n"
            "\n"
            "type 11 (MESSAGETABLE), name 1, language 0x0409, 18 bytes\n"
            "  000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
            "  000010  51 52                                             |QR|\n");
}

// Eight bytes cannot hold the 32-byte empty entry.
TEST(ResourcesDump, MalformedBytesAreReported) {
  EXPECT_THROW(ferro::sim::DumpResources(std::vector<uint8_t>(8, 0)), std::runtime_error);
}

}  // namespace
