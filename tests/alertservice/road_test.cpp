// The whole road of a slot fault on the machine: the firmware's notify on the hot-plug
// controller, the alert driver's notification record and System log entry, the broadcast the
// service received, and the box on the operator's screen, all agreeing on the fault and the slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_machine.h"

namespace ferro::sim::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The UTF-16 text at `offset`, up to its terminator.
std::string TextAt(const Bytes& bytes, std::size_t offset) {
  std::string text;
  for (std::size_t at = offset; at + 1 < bytes.size(); at += 2) {
    const unsigned unit = bytes[at] | bytes[at + 1] << 8;
    if (unit == 0) break;
    text += static_cast<char>(unit);
  }
  return text;
}

struct RoadCase {
  const char* name;
  const char* notify;
  std::string code;  // the System log entry's
  std::string slot;
  std::string sentence;  // the box's first line
};

class Road : public ::testing::TestWithParam<RoadCase> {};

TEST_P(Road, FromTheNotifyToTheBoxAllAgreeOnTheSlot) {
  const RoadCase& c = GetParam();
  const ReportJson report =
      PlayService({std::string("notify: ") + c.notify, "dismiss"}, /*with_alert_driver=*/true);

  // The driver's entry in the System log names the slot.
  std::vector<ReportJson> faults;
  for (const ReportJson& entry : report.at("system_log")) {
    if (entry.at("source") == "ferronote") faults.push_back(entry);
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].at("code"), c.code);
  EXPECT_EQ(faults[0].at("strings"), ReportJson::array({c.slot}));

  // Its notification record: 40 bytes, the slot text at 28, the rest of the data zero.
  ASSERT_EQ(report.at("notifications").size(), 1u);
  const ReportJson& notification = report.at("notifications").at(0);
  const Bytes record = BytesOf(notification.at("record"));
  ASSERT_EQ(record.size(), 40u);
  EXPECT_EQ(TextAt(record, 28), c.slot);
  EXPECT_EQ(Bytes(record.begin() + 34, record.end()), Bytes(6, 0));

  // What the service received: the record's GUID at 20 and its custom data from 40.
  ASSERT_EQ(notification.at("delivered").size(), 1u);
  const ReportJson& delivered = notification.at("delivered").at(0);
  EXPECT_EQ(delivered.at("recipient"), "FERROSVC");
  EXPECT_TRUE(delivered.at("handed_to_handler"));
  const Bytes broadcast = BytesOf(delivered.at("broadcast"));
  ASSERT_EQ(broadcast.size(), 52u);
  EXPECT_EQ(broadcast[0], 52);
  EXPECT_EQ(broadcast[4], 6);  // DBT_DEVTYP_HANDLE
  EXPECT_EQ(Bytes(broadcast.begin() + 20, broadcast.begin() + 36),
            Bytes(record.begin() + 4, record.begin() + 20));
  EXPECT_EQ(Bytes(broadcast.begin() + 40, broadcast.end()),
            Bytes(record.begin() + 28, record.end()));

  // The box: the catalogue's sentence with the same slot, then the advice; dismissed next step.
  ASSERT_EQ(report.at("popups").size(), 1u);
  const ReportJson& box = report.at("popups").at(0);
  EXPECT_EQ(box.at("text"), c.sentence + "\r\n\nRemove the adapter from the slot.");
  EXPECT_EQ(box.at("shown_step"), 1);
  EXPECT_EQ(box.at("dismissed_step"), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Road,
    ::testing::Values(
        RoadCase{"speed_mismatch_slot_3", "0x83", "0xc0000402", "3",
                 "The adapter in slot 3 cannot be powered on because of a PCI bus-to-adapter "
                 "speed mismatch."},
        RoadCase{"speed_mismatch_slot_0", "0x80", "0xc0000402", "0",
                 "The adapter in slot 0 cannot be powered on because of a PCI bus-to-adapter "
                 "speed mismatch."},
        RoadCase{"power_fault_slot_12", "0x9c", "0xc000040a", "12",
                 "The adapter in hotplug slot 12 has a power fault."},
        RoadCase{"power_fault_slot_15_high_bits_ignored", "0x19f", "0xc000040a", "15",
                 "The adapter in hotplug slot 15 has a power fault."}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of the road: a stop with the box up ends the service, the box goes with its process,
// and a fault after the stop reaches no one.
TEST(Road, EndsWithACleanStopEvenWithABoxUp) {
  const ReportJson report =
      PlayService({"notify: 0x92", "service: stop", "notify: 0x93"}, /*with_alert_driver=*/true);
  ASSERT_EQ(report.at("popups").size(), 1u);
  EXPECT_EQ(report.at("popups").at(0).at("closed_step"), 2);
  EXPECT_EQ(StatusLine(report).back(), "STOPPED 0 0");
  EXPECT_EQ(FinalExitCode(report), 0);
  ASSERT_EQ(report.at("notifications").size(), 2u);
  EXPECT_TRUE(report.at("notifications").at(1).at("delivered").empty());
  EXPECT_TRUE(report.at("findings").empty());
}

}  // namespace
}  // namespace ferro::sim::test
