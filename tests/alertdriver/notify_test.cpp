// Slot notifications: the record reported on the controller's PDO and the log entry that
// follows, for every kind of notify value.
#include <cstring>

#include "acpi/acpidriver.h"
#include "alert_fixture.h"
#include "kernel/errorlog.h"
#include "kernel/pnp_hooks.h"

namespace alert_test {
namespace {

// Runs notify values through the started driver and compares both outputs byte for byte: the
// record reported on the controller's PDO and the error log entry. The cases show that bits 4 to 7
// choose the fault and bits 0 to 3 give the slot number as decimal text, so 0x9C is a kPower fault
// in slot 12. Reports and log entries pile up over a test, so the table test works from counts
// taken before each value. The remaining tests cover a full error log and the span in which the
// handler is registered.
struct NotifyCase {
  ULONG value;
  const char* guid;      // the record's Event bytes, or nullptr for no slot fault
  uint32_t code;         // the entry's ErrorCode
  char16_t slot[3];      // the three units of slot text
};

// The three fault GUIDs in their binary layout.
constexpr const char* kSpeed = "\x56\xA6\x86\x29\x60\xE2\xD2\x11\xA3\xBA\x00\x06\x29\x68\x6F\x66";
// Differs from kRemoval only in the first byte. These strings contain zero bytes, so they must be
// copied with a fixed length of 16, not as C strings.
constexpr const char* kPower = "\xDE\x8C\xFA\xDD\x1E\x5F\xD3\x11\xA3\xC5\x00\x06\x29\x68\x6F\x66";
constexpr const char* kRemoval = "\xDF\x8C\xFA\xDD\x1E\x5F\xD3\x11\xA3\xC5\x00\x06\x29\x68\x6F\x66";

// The first and last slots of a range matter here: 0x90 must give "0" rather than empty text, and
// 0x8F must give the two digits "15". The values without a GUID lie below 0x80 or above 0xAF.
const NotifyCase kCases[] = {
    {0x83, kSpeed, 0xC0000402, {u'3', 0, 0}},
    {0x8F, kSpeed, 0xC0000402, {u'1', u'5', 0}},
    {0x90, kPower, 0xC000040A, {u'0', 0, 0}},
    {0x9C, kPower, 0xC000040A, {u'1', u'2', 0}},
    {0xA5, kRemoval, 0xC000040B, {u'5', 0, 0}},
    {0x1A5, kRemoval, 0xC000040B, {u'5', 0, 0}},  // bits above 7 are not looked at
    {0xFFFFFF8A, kSpeed, 0xC0000402, {u'1', u'0', 0}},
    {0x00, nullptr, 0, {}},
    {0x7F, nullptr, 0, {}},
    {0xB2, nullptr, 0, {}},
    {0xF0, nullptr, 0, {}},
};

class NotifyTest : public AlertTest {};

TEST_F(NotifyTest, EachValueGivesItsRecordAndEntryOrNothing) {
  AddAndStart();
  for (const NotifyCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "notify 0x" << std::hex << c.value);
    // One device serves the whole table, so each value is judged by what it adds to these counts.
    const std::size_t reports = kernel::UnhandledTargetDeviceChanges().size();
    const std::size_t entries = kernel::SystemLog().size();
    ASSERT_EQ(acpi::Notify(c.value), acpi::NotifyResult::Delivered);
    const auto calls = kernel::UnhandledTargetDeviceChanges();
    const auto& log = kernel::SystemLog();
    if (c.guid == nullptr) {
      EXPECT_EQ(calls.size(), reports);
      EXPECT_EQ(log.size(), entries);
      continue;
    }
    ASSERT_EQ(calls.size(), reports + 1);
    const auto& call = calls.back();
    EXPECT_EQ(call.pdo, controller_) << "reported on the PDO, not on the driver's own device";
    // Starts from zeros so that the bytes not set below are compared too.
    std::vector<uint8_t> record(40, 0);
    record[2] = 40;
    std::memcpy(&record[4], c.guid, 16);
    // Six bytes are three UTF-16 units; a one-digit slot leaves the last two zero.
    std::memcpy(&record[28], c.slot, 6);
    EXPECT_EQ(call.record, record);

    ASSERT_EQ(log.size(), entries + 1);
    const auto& entry = log.back();
    EXPECT_EQ(entry.source, "ferronote");
    EXPECT_EQ(entry.code, c.code);
    EXPECT_EQ(entry.final_status, 0xC0000001u);
    // The string starts at offset 40 and takes 6 bytes, so the last 8 of the 54 bytes must be
    // zero.
    std::vector<uint8_t> packet(54, 0);
    packet[4] = 1;   // NumberOfStrings
    packet[6] = 40;  // StringOffset
    std::memcpy(&packet[12], &c.code, 4);
    const uint32_t unsuccessful = 0xC0000001;
    std::memcpy(&packet[20], &unsuccessful, 4);
    std::memcpy(&packet[40], c.slot, 6);
    EXPECT_EQ(entry.packet, packet);
  }
}

TEST_F(NotifyTest, WithTheErrorLogExhaustedTheNotificationIsStillReported) {
  AddAndStart();
  // Two failures match the two notifications that follow, so the third finds the log working.
  kernel::FailErrorLogAllocations(2, "ferronote");
  const std::size_t entries = kernel::SystemLog().size();
  acpi::Notify(0x83);
  acpi::Notify(0x9C);
  EXPECT_EQ(kernel::UnhandledTargetDeviceChanges().size(), 2u);
  EXPECT_EQ(kernel::SystemLog().size(), entries);
  acpi::Notify(0xA1);  // the log has room again
  EXPECT_EQ(kernel::UnhandledTargetDeviceChanges().size(), 3u);
  EXPECT_EQ(kernel::SystemLog().size(), entries + 1);
}

TEST_F(NotifyTest, NotificationsReachTheDriverOnlyWhileRegistered) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(acpi::Notify(0x83), acpi::NotifyResult::Dropped) << "not started: not registered";
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(acpi::Notify(0x83), acpi::NotifyResult::Delivered);
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(acpi::Notify(0x83), acpi::NotifyResult::Dropped);
  // Only the middle notification counts; the dropped ones left no report behind.
  EXPECT_EQ(kernel::UnhandledTargetDeviceChanges().size(), 1u);
}

}  // namespace
}  // namespace alert_test
