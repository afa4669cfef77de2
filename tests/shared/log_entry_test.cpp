// The error-log entry each driver writes: 48 bytes plus the one insertion string at offset 40,
// every other byte zero, on a booted stand-in machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ferro_shared/log_entry.h"
#include "ferro_shared/messages.h"
#include "kapi/driver.h"
#include "kernel/errorlog.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace {

NTSTATUS NTAPI LoggingDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class LogEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::Boot(kernel::Settings{});
    PDRIVER_OBJECT driver = kernel::CreateBuiltinDriver("logtest", LoggingDriverEntry);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
              STATUS_SUCCESS);
  }
  void TearDown() override { kernel::Shutdown(); }

  PDEVICE_OBJECT device_ = nullptr;
};

// The packet a correct writer produces: zeros, the four fields, the string at 40.
std::vector<uint8_t> ExpectedPacket(NTSTATUS code, NTSTATUS final_status, const WCHAR* text,
                                    size_t string_bytes) {
  std::vector<uint8_t> packet(48 + string_bytes, 0);
  const uint16_t strings = 1, offset = 40;
  std::memcpy(&packet[4], &strings, 2);
  std::memcpy(&packet[6], &offset, 2);
  std::memcpy(&packet[12], &code, 4);
  std::memcpy(&packet[20], &final_status, 4);
  std::memcpy(&packet[40], text, string_bytes);
  return packet;
}

TEST_F(LogEntryTest, FilterEntryCarriesTheAddressInEightCharacters) {
  struct Case {
    uint32_t address;
    std::u16string text;
  };
  // "%8x": lower-case, no prefix, space-padded on the left below 0x10000000.
  const Case cases[] = {{0x81000A40, u"81000a40"}, {0x0ABCDEF0, u" abcdef0"}, {0x40, u"      40"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    WCHAR text[10] = {};
    swprintf(text, u"%8x", c.address);
    const size_t before = kernel::SystemLog().size();
    EventLogWriteEntry(device_, HOTP_MSG_FILTER_ATTACHED, STATUS_SUCCESS, text, 18);

    ASSERT_EQ(kernel::SystemLog().size(), before + 1);
    const kernel::SystemLogEntry& entry = kernel::SystemLog().back();
    EXPECT_EQ(entry.packet.size(), 66u);
    EXPECT_EQ(entry.packet, ExpectedPacket(HOTP_MSG_FILTER_ATTACHED, STATUS_SUCCESS, text, 18));
    ASSERT_EQ(entry.strings.size(), 1u);
    EXPECT_EQ(entry.strings[0], c.text);
    EXPECT_EQ(entry.code, 0x40000403u);
  }
}

TEST_F(LogEntryTest, SlotEntryCarriesThreeUnits) {
  struct Case {
    ULONG slot;
    WCHAR units[3];
  };
  const Case cases[] = {{0, {u'0', 0, 0}}, {7, {u'7', 0, 0}}, {15, {u'1', u'5', 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    WCHAR text[3] = {};
    swprintf(text, u"%d", c.slot);
    ASSERT_EQ(std::memcmp(text, c.units, sizeof text), 0);
    EventLogWriteEntry(device_, HOTP_MSG_SLOT_POWER_FAULT, STATUS_UNSUCCESSFUL, text, 6);

    const kernel::SystemLogEntry& entry = kernel::SystemLog().back();
    EXPECT_EQ(entry.packet.size(), 54u);
    EXPECT_EQ(entry.packet,
              ExpectedPacket(HOTP_MSG_SLOT_POWER_FAULT, STATUS_UNSUCCESSFUL, c.units, 6));
    EXPECT_EQ(entry.final_status, 0xC0000001u);
  }
}

TEST_F(LogEntryTest, NothingIsWrittenWithoutAnEntry) {
  const WCHAR text[3] = {u'3', 0, 0};
  kernel::FailErrorLogAllocations(1);
  EventLogWriteEntry(device_, HOTP_MSG_SLOT_SPEED_MISMATCH, STATUS_UNSUCCESSFUL, text, 6);
  EXPECT_TRUE(kernel::SystemLog().empty());
  // The next one goes through: the failure was that one allocation only.
  EventLogWriteEntry(device_, HOTP_MSG_SLOT_SPEED_MISMATCH, STATUS_UNSUCCESSFUL, text, 6);
  EXPECT_EQ(kernel::SystemLog().size(), 1u);
}

TEST_F(LogEntryTest, StringTooLongForAnyEntryIsDropped) {
  // 48 + 106 bytes is past the largest entry; the size must not wrap to a small one.
  static const WCHAR text[128] = {u'x'};
  EventLogWriteEntry(device_, HOTP_MSG_FILTER_ATTACHED, STATUS_SUCCESS, text, 106);
  EventLogWriteEntry(device_, HOTP_MSG_FILTER_ATTACHED, STATUS_SUCCESS, text, 256);
  EXPECT_TRUE(kernel::SystemLog().empty());
}

}  // namespace
