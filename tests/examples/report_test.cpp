// What the examples show, read from the reports ferrosim wrote for them: the child filters'
// DeviceFlags, the Command bits the fast back-to-back decision gave, Latency Timer and Cache
// Line Size, the child lists after a removal.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "example_report.h"

namespace {

using nlohmann::json;

// The configuration space of a function at the end of the run.
std::vector<uint8_t> Config(const json& report, const std::string& bdf) {
  for (const json& function : report.at("pci")) {
    if (function.at("bdf") != bdf) continue;
    const std::string hex = function.at("config");
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
  }
  throw std::runtime_error(bdf + " is not in the report");
}

uint16_t Command(const json& report, const std::string& bdf) {
  const auto config = Config(report, bdf);
  return static_cast<uint16_t>(config.at(4) | config.at(5) << 8);
}

// The extension of ferrofilt's filter in a device's stack: "HgpC" for its child filter,
// "HgpB" for a bus filter of its own.
std::optional<json> Extension(const json& report, const std::string& bdf, const char* signature) {
  for (const json& device : report.at("devices")) {
    if (device.value("bdf", "") != bdf) continue;
    for (const json& level : device.at("stack")) {
      if (level.contains("extension") && level["extension"].at("Signature") == signature) {
        return level["extension"];
      }
    }
  }
  return std::nullopt;
}

uint32_t DeviceFlags(const json& report, const std::string& bdf) {
  const auto child = Extension(report, bdf, "HgpC");
  if (!child) throw std::runtime_error(bdf + " has no child filter");
  return child->at("DeviceFlags").at("value");
}

// The examples are correct drivers on a correct machine: the verifier finds nothing in any.
TEST(Examples, NoneHasFindings) {
  int played = 0;
  for (const auto& file : std::filesystem::directory_iterator(EXAMPLE_REPORTS)) {
    // Only the reports the plays wrote ("NAME.json"), not the twice-played runs beside them.
    if (file.path().extension() != ".json" || file.path().stem().has_extension()) continue;
    ++played;
    const json report = Report(file.path().stem().string());
    EXPECT_TRUE(report.at("findings").empty()) << file.path().stem() << ": " << report.at("findings").dump();
  }
  EXPECT_GT(played, 0);
}

constexpr uint16_t kFastB2b = 0x0200;
constexpr uint32_t kAtBoot = 1, kHotAddedProgrammed = 6, kHotAdded = 2, kPciBridge = 8;

TEST(Examples, AdaptersAtBootKeepTheirCommandAndGetLatencyAndCacheLine) {
  const json report = Report("01-adapters-at-boot");
  EXPECT_EQ(report.at("exit"), "ok");
  for (const char* bdf : {"00:02.0", "00:03.0"}) {
    SCOPED_TRACE(bdf);
    EXPECT_EQ(DeviceFlags(report, bdf), kAtBoot);
    EXPECT_EQ(Config(report, bdf).at(0x0D), 0x90);
    EXPECT_EQ(Config(report, bdf).at(0x0C), 0x08);
  }
  EXPECT_EQ(Command(report, "00:02.0"), 0x0007);
  // The display adapter is left alone.
  EXPECT_EQ(Config(report, "00:01.0").at(0x0D), 0x00);
}

// The hot-added card sits in slot 3 at 01:03.0 in each of these.
TEST(Examples, FastBackToBackAsDecided) {
  const struct {
    const char* example;
    bool enabled;
    std::vector<const char*> siblings_cleared;
  } cases[] = {
      {"02-hot-add-fast-b2b-enabled", true, {}},
      {"03-hot-add-fast-b2b-disabled", false, {}},
      {"04-hot-add-fast-b2b-conflict", false, {"01:01.0", "01:02.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    const json report = Report(c.example);
    EXPECT_EQ(DeviceFlags(report, "01:03.0"), kHotAddedProgrammed);
    const uint16_t command = Command(report, "01:03.0");
    EXPECT_EQ((command & kFastB2b) != 0, c.enabled);
    EXPECT_EQ(command & 0x01FC, 0x01FC) << "bits 2 to 8 it implements";
    EXPECT_EQ(Config(report, "01:03.0").at(0x0D), 0x90);
    EXPECT_EQ(Config(report, "01:03.0").at(0x0C), 0x08);
    for (const char* sibling : c.siblings_cleared) {
      EXPECT_EQ(Command(report, sibling), 0x0007) << sibling;
    }
  }
}

TEST(Examples, HotAddedDisplayAdapterIsNeverProgrammed) {
  const json report = Report("05-hot-add-vga");
  EXPECT_EQ(DeviceFlags(report, "01:03.0"), kHotAdded);
  const auto config = Config(report, "01:03.0");
  EXPECT_EQ(config.at(0x0D), 0x00);
  EXPECT_EQ(config.at(0x0C), 0x00);
  EXPECT_EQ(Command(report, "01:03.0") & 0x01FC, 0) << "no bit the filter would set";
}

TEST(Examples, FunctionsOfOneCardAreProgrammedEachOnItsOwn) {
  const json report = Report("06-multi-function-card");
  EXPECT_EQ(DeviceFlags(report, "01:04.0"), kHotAddedProgrammed);
  EXPECT_EQ(DeviceFlags(report, "01:04.1"), kHotAddedProgrammed);
  EXPECT_EQ(Command(report, "01:04.0") & kFastB2b, 0);
  EXPECT_NE(Command(report, "01:04.1") & kFastB2b, 0)
      << "function 0 of the same card is not counted against function 1";
}

TEST(Examples, BridgeCardGetsABusFilterOfItsOwn) {
  const json report = Report("07-bridge-card");
  EXPECT_EQ(DeviceFlags(report, "01:02.0"), kPciBridge);
  const auto bus = Extension(report, "01:02.0", "HgpB");
  ASSERT_TRUE(bus.has_value());
  EXPECT_EQ(bus->at("ChildDeviceCount"), 2);
  for (const char* bdf : {"02:00.0", "02:01.0"}) {
    SCOPED_TRACE(bdf);
    EXPECT_EQ(DeviceFlags(report, bdf), kHotAddedProgrammed);
    EXPECT_EQ(Config(report, bdf).at(0x0D), 0x90);
  }
}

// On the root bus the card keeps numbers above its range free, so the scan reaches the adapter
// behind the second bridge and the card's windows are made to hold it: it starts.
TEST(Examples, AdapterBehindTwoBridgesOnTheRootBusStarts) {
  const json report = Report("25-bridge-behind-bridge-card-on-root-bus");
  EXPECT_EQ(Config(report, "00:05.0").at(0x1A), 32) << "the card's Subordinate Bus Number";
  bool found = false;
  for (const json& device : report.at("devices")) {
    if (device.value("bdf", "") != "02:04.0") continue;
    found = true;
    EXPECT_EQ(device.at("state"), "started");
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(DeviceFlags(report, "02:04.0"), kHotAddedProgrammed);
}

TEST(Examples, RemovedChildLeavesItsBusFiltersList) {
  const struct {
    const char* example;
    int children_left;
  } cases[] = {{"08-orderly-removal", 2}, {"09-surprise-removal", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.example);
    const json report = Report(c.example);
    const auto bus = Extension(report, "00:1e.0", "HgpB");
    ASSERT_TRUE(bus.has_value());
    EXPECT_EQ(bus->at("ChildDeviceCount"), c.children_left);
    EXPECT_EQ(bus->at("children").size(), static_cast<std::size_t>(c.children_left));
    bool detached = false;
    for (const json& entry : report.at("system_log")) {
      detached = detached || entry.at("code") == "0x40000404";
    }
    EXPECT_TRUE(detached) << "a detach entry was written";
  }
}

// A bridge whose list offers two alternative lists: the filter passes it on as the bus driver
// made it, so the card's bridge forwards only the bus driver's smallest memory window, and the
// copy it made on the way is freed.
TEST(Examples, BridgeListWithTwoAlternativeListsGoesOnAsItCame) {
  const json report = Report("24-bridge-two-alternative-lists");
  EXPECT_EQ(report.at("exit"), "ok");
  const json* card = nullptr;
  for (const json& entry : report.at("requirements")) {
    if (entry.at("device") == "01:03.0") card = &entry;
  }
  ASSERT_NE(card, nullptr);
  ASSERT_EQ(card->at("before").at("alternatives").size(), 2u);
  EXPECT_EQ(card->at("after"), card->at("before"));

  const auto config = Config(report, "01:03.0");
  const uint32_t memory_base = static_cast<uint32_t>(config.at(0x20) | config.at(0x21) << 8) << 16;
  const uint32_t memory_limit =
      (static_cast<uint32_t>(config.at(0x22) | config.at(0x23) << 8) << 16) | 0xFFFFF;
  EXPECT_EQ(memory_limit - memory_base + 1, 0x100000u);
  for (const json& block : report.at("pool").at("outstanding")) {
    EXPECT_NE(block.at("tag"), "HOT ") << "the copy is freed";
  }
}

// The configuration writes of the step that played `event`, as "BB:DD.F@OFFSET=BYTES".
std::vector<std::string> WritesOfStep(const json& report, const std::string& event) {
  std::vector<std::string> writes;
  for (const json& step : report.at("steps")) {
    if (step.at("event") != event) continue;
    for (const json& write : step.at("config_writes")) {
      writes.push_back(write.at("bdf").get<std::string>() + "@" +
                       write.at("offset").get<std::string>() + "=" +
                       write.at("stuck").get<std::string>() +
                       (write.value("reset", false) ? " by reset" : ""));
    }
  }
  return writes;
}

// The hardware puts Latency Timer and Cache Line Size back to 0 on the way from D3 to D0; the
// child filter writes them again once the adapter is back in D0.
TEST(Examples, WakeWritesLatencyTimerAndCacheLineSizeAgain) {
  const json report = Report("10-sleep-and-wake");
  EXPECT_TRUE(WritesOfStep(report, "sleep").empty());
  EXPECT_EQ(WritesOfStep(report, "wake"),
            (std::vector<std::string>{"00:02.0@0xc=00 by reset", "00:02.0@0xd=00 by reset",
                                      "00:02.0@0xd=90", "00:02.0@0xc=08"}));
  const auto config = Config(report, "00:02.0");
  EXPECT_EQ(config.at(0x0D), 0x90);
  EXPECT_EQ(config.at(0x0C), 0x08);
}

}  // namespace
