// The compiled catalogue against the ten messages as the system defines them: the message
// table is rebuilt here byte by byte, independently of the loader, and the generated header's
// identifiers are checked against the same table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferro_shared/messages.h"
#include "kapi/base.h"
#include "kernel/resources.h"
#include "res_files.h"

namespace {

struct Message {
  uint32_t id;
  NTSTATUS header_value;
  std::u16string text;
};

// In ascending order of identifier, as the table stores them.
const std::vector<Message> kCatalogue = {
    {0x40000403, HOTP_MSG_FILTER_ATTACHED,
     u"Ferro PCI hotplug filter attached to adapter PDO %2.\r\n"},
    {0x40000404, HOTP_MSG_FILTER_DETACHED,
     u"Ferro PCI hotplug filter detached from adapter PDO %2.\r\n"},
    {0x40000405, HOTP_MSG_PRESENT_AT_BOOT,
     u"The adapter (VendorID %2, DeviceID %3) was present at boot time.\r\n"},
    {0x40000406, HOTP_MSG_HOT_ADDED,
     u"Device (VendorID %2, DeviceID %3) was hot-added to slot %4.\r\n"},
    {0x40000407, HOTP_MSG_HOT_REMOVED,
     u"Device (VendorID %2, DeviceID %3) in slot %4 was hot-removed.\r\n"},
    {0x40000408, HOTP_MSG_WILL_BE_FILTERED,
     u"The adapter (VendorID %2, DeviceID %3) will be filtered by Ferro Tessaro LiveSlot Filter "
     u"Driver.\r\n"},
    {0x40000409, HOTP_MSG_IN_SLOT, u"The adapter (VendorID %2, DeviceID %3) is in slot %4.\r\n"},
    {0xC0000402, HOTP_MSG_SLOT_SPEED_MISMATCH,
     u"The adapter in slot %2 cannot be powered on because of a PCI bus-to-adapter speed "
     u"mismatch.\r\n"},
    {0xC000040A, HOTP_MSG_SLOT_POWER_FAULT, u"The adapter in hotplug slot %2 has a power fault.\r\n"},
    {0xC000040B, HOTP_MSG_SLOT_UNEXPECTED_REMOVAL,
     u"The adapter in hotplug slot %2 has been unexpectedly removed.\r\n"},
};

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
  out[at] = value & 0xFF;
  out[at + 1] = value >> 8;
}

// A message table as the platform lays it out: the block count, one block per run of
// consecutive identifiers, then the entries, each a UTF-16 text with its terminator, padded to
// four bytes, behind a Length (counting the 4-byte header and the padding) and Flags 1.
std::vector<uint8_t> ExpectedTable() {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (const Message& message : kCatalogue) {
    if (!runs.empty() && runs.back().second + 1 == message.id) {
      runs.back().second = message.id;
    } else {
      runs.push_back({message.id, message.id});
    }
  }
  std::vector<uint8_t> table(4 + runs.size() * 12);
  Set32(table, 0, static_cast<uint32_t>(runs.size()));
  size_t next = 0;
  for (size_t block = 0; block < runs.size(); ++block) {
    Set32(table, 4 + block * 12, runs[block].first);
    Set32(table, 8 + block * 12, runs[block].second);
    Set32(table, 12 + block * 12, static_cast<uint32_t>(table.size()));
    for (; next < kCatalogue.size() && kCatalogue[next].id <= runs[block].second; ++next) {
      const std::u16string& text = kCatalogue[next].text;
      const size_t length = 4 + ((text.size() + 1) * 2 + 3) / 4 * 4;
      const size_t at = table.size();
      table.resize(at + length, 0);
      Put16(table, at, static_cast<uint16_t>(length));
      Put16(table, at + 2, 1);
      for (size_t i = 0; i < text.size(); ++i) Put16(table, at + 4 + 2 * i, text[i]);
    }
  }
  return table;
}

TEST(Catalogue, CompiledTableEqualsTheMessagesByteForByte) {
  const std::vector<uint8_t> expected = ExpectedTable();
  // Three runs: 0x40000403-0x40000409, 0xC0000402, 0xC000040A-0xC000040B.
  ASSERT_EQ(expected[0], 3);
  EXPECT_EQ(ReadFile(CATALOGUE_BIN), expected);
}

TEST(Catalogue, GeneratedHeaderGivesTheIdentifiers) {
  for (const Message& message : kCatalogue) {
    EXPECT_EQ(static_cast<uint32_t>(message.header_value), message.id) << std::hex << message.id;
  }
}

TEST(Catalogue, EveryModuleCarriesTheSameTableAsMessageTableOne) {
  const std::vector<uint8_t> table = ReadFile(CATALOGUE_BIN);
  for (const char* path : {DRIVER_RES, SERVICE_RES}) {
    const std::vector<uint8_t> res = ReadFile(path);
    const auto carried = kernel::FindResource(res, 11, 1, 0x0409);
    ASSERT_TRUE(carried.has_value()) << path;
    EXPECT_EQ(*carried, table) << path;
  }
}

TEST(Catalogue, EveryMessageIsFoundWithItsText) {
  const std::vector<uint8_t> table = ReadFile(CATALOGUE_BIN);
  for (const Message& message : kCatalogue) {
    EXPECT_EQ(kernel::LookupMessage(table, message.id), message.text) << std::hex << message.id;
  }
  // Identifiers between and around the runs are not in the table.
  for (uint32_t id : {0x40000402u, 0x4000040Au, 0xC0000401u, 0xC0000403u, 0xC0000409u,
                      0xC000040Cu, 0x00000403u}) {
    EXPECT_FALSE(kernel::LookupMessage(table, id).has_value()) << std::hex << id;
  }
}

}  // namespace
