// The device-event branch of the service's handler, record by record: the platform hands the
// running service each record as it would hand a registration's event, and the boxes on the
// operator's screen and the status reports show what the branch did with it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "service_machine.h"
#include "win32/desktop.h"
#include "win32/services.h"

namespace ferro::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The event GUIDs in their binary layout, spelled out from their text form.
constexpr uint8_t kSpeedMismatch[16] = {0x56, 0xa6, 0x86, 0x29, 0x60, 0xe2, 0xd2, 0x11,
                                        0xa3, 0xba, 0x00, 0x06, 0x29, 0x68, 0x6f, 0x66};
constexpr uint8_t kPowerFault[16] = {0xde, 0x8c, 0xfa, 0xdd, 0x1e, 0x5f, 0xd3, 0x11,
                                     0xa3, 0xc5, 0x00, 0x06, 0x29, 0x68, 0x6f, 0x66};
constexpr uint8_t kUnexpectedRemoval[16] = {0xdf, 0x8c, 0xfa, 0xdd, 0x1e, 0x5f, 0xd3, 0x11,
                                            0xa3, 0xc5, 0x00, 0x06, 0x29, 0x68, 0x6f, 0x66};
// The platform's own custom-event category, which is no slot fault.
constexpr uint8_t kForeign[16] = {0x8e, 0x3f, 0xa7, 0xac, 0x23, 0x8d, 0xd1, 0x11,
                                  0xac, 0x7d, 0x00, 0x00, 0xf8, 0x75, 0x71, 0xd0};

constexpr uint32_t kCustomEvent = 0x8006, kQueryRemove = 0x8001, kRemoveComplete = 0x8004;
constexpr uint32_t kHandleType = 6, kInterfaceType = 5;

// A DEV_BROADCAST_HANDLE as the platform builds it: the header, the GUID at 20, the name offset
// at 36 and the slot text from 40, its twelve bytes of custom data zero-padded. `size` is what
// dbch_size claims (the record's length by default).
Bytes Broadcast(const uint8_t (&guid)[16], const std::u16string& slot,
                uint32_t device_type = kHandleType, std::optional<uint32_t> size = {}) {
  Bytes record(52, 0);
  const uint32_t claimed = size.value_or(static_cast<uint32_t>(record.size()));
  std::memcpy(&record[0], &claimed, 4);
  std::memcpy(&record[4], &device_type, 4);
  const uint32_t handle = 0x10;
  std::memcpy(&record[12], &handle, 4);
  std::memcpy(&record[20], guid, 16);
  std::memcpy(&record[40], slot.data(), slot.size() * 2);
  return record;
}

const std::string kAdvice = "\r\n\nRemove the adapter from the slot.";
const std::string kSpeedText =
    "The adapter in slot 3 cannot be powered on because of a PCI bus-to-adapter speed mismatch.";
const std::string kPowerText = "The adapter in hotplug slot 12 has a power fault.";

struct RecordCase {
  const char* name;
  uint32_t event_type;
  std::optional<Bytes> record;
  std::string box;  // the box's text, "" when the record must raise none
};

class DeviceEventBranch : public ::testing::TestWithParam<RecordCase> {};

TEST_P(DeviceEventBranch, LeavesTheTextAndTheBoxItShould) {
  const RecordCase& c = GetParam();
  ServiceMachine machine({}, /*with_alert_driver=*/true);
  EXPECT_EQ(win32::SendDeviceEvent(kAlertServiceName, c.event_type, c.record), 0u);
  const ReportJson report = machine.Report();

  const ReportJson& popups = report.at("popups");
  if (c.box.empty()) {
    EXPECT_TRUE(popups.empty()) << popups.dump();
  } else {
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups.at(0).at("text"), c.box);
    EXPECT_EQ(popups.at(0).at("caption"), "Ferro Tessaro LiveSlot Alert Service");
    EXPECT_EQ(popups.at(0).at("style"), "0x00200010");
  }
  // Acted on or not, the handler re-reports the state, and nothing is written to the log.
  EXPECT_EQ(StatusLine(report).back(), "RUNNING 0 0");
  EXPECT_EQ(StatusLine(report).size(), 6u);
  EXPECT_TRUE(report.at("application_log").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Records, DeviceEventBranch,
    ::testing::Values(
        RecordCase{"speed_mismatch", kCustomEvent, Broadcast(kSpeedMismatch, u"3"),
                   kSpeedText + kAdvice},
        RecordCase{"power_fault", kCustomEvent, Broadcast(kPowerFault, u"12"),
                   kPowerText + kAdvice},
        // Formatted, but no box is raised for it.
        RecordCase{"unexpected_removal", kCustomEvent, Broadcast(kUnexpectedRemoval, u"3"), ""},
        RecordCase{"foreign_guid", kCustomEvent, Broadcast(kForeign, u"3"), ""},
        RecordCase{"interface_type", kCustomEvent, Broadcast(kSpeedMismatch, u"3", kInterfaceType),
                   ""},
        RecordCase{"no_record", kCustomEvent, std::nullopt, ""},
        RecordCase{"query_remove", kQueryRemove, Broadcast(kSpeedMismatch, u"3"), ""},
        RecordCase{"remove_complete", kRemoveComplete, Broadcast(kPowerFault, u"12"), ""},
        // Too short to reach dbch_data: not a record the branch can read a slot from.
        RecordCase{"shorter_than_its_data", kCustomEvent,
                   Broadcast(kSpeedMismatch, u"3", kHandleType, 36), ""},
        // The slot text is read only as far as dbch_size: "12" cut to its first unit.
        RecordCase{"slot_text_cut_at_the_record_end", kCustomEvent,
                   Broadcast(kPowerFault, u"12", kHandleType, 42),
                   "The adapter in hotplug slot 1 has a power fault." + kAdvice}),
    [](const auto& info) { return std::string(info.param.name); });

// While the service reports SERVICE_STOP_PENDING a slot fault is dropped; the handler still
// re-reports the state, with the next check-point. (The stop's event cannot be set here, so the
// service stays stop-pending.)
TEST(DeviceEventBranch, DropsFaultsWhileStopPending) {
  ServiceMachine machine({"fail: {what: win32, call: SetEvent}", "service: stop"},
                         /*with_alert_driver=*/true);
  EXPECT_EQ(
      win32::SendDeviceEvent(kAlertServiceName, kCustomEvent, Broadcast(kSpeedMismatch, u"3")), 0u);
  const ReportJson report = machine.Report();
  EXPECT_TRUE(report.at("popups").empty());
  const std::vector<std::string> statuses = StatusLine(report);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], "STOP_PENDING 5 3000");
  EXPECT_EQ(statuses.back(), "STOP_PENDING 6 0");
}

// Once stopped, the service takes no device event at all.
TEST(DeviceEventBranch, NothingReachesAStoppedService) {
  ServiceMachine machine({"service: stop"}, /*with_alert_driver=*/true);
  EXPECT_EQ(
      win32::SendDeviceEvent(kAlertServiceName, kCustomEvent, Broadcast(kSpeedMismatch, u"3")),
      static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_TRUE(machine.Report().at("popups").empty());
}

}  // namespace
}  // namespace ferro::sim::test
