// Names from pci.ids: the list's format, and the names in the report and the timeline with a
// list and without one.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "pciids/pci_ids.h"
#include "tool_fixture.h"

namespace ferro::sim::testing {
namespace {

using nlohmann::json;

TEST(PciIds, ReadsVendorsDevicesAndClassesAndPassesOverTheRest) {
  auto ids = PciIds::Load(FixturePath("pci.ids"));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->Vendor(0x8086), "Test Silicon & Co");
  EXPECT_EQ(ids->Device(0x8086, 0x1229), "Fast <Ethernet> 100");
  EXPECT_EQ(ids->Device(0x8086, 0x7190), "Host Bridge \"BX\"");
  EXPECT_EQ(ids->Vendor(0x9005), "Storage Works");
  EXPECT_EQ(ids->Device(0x9005, 0x00c0), std::nullopt);
  EXPECT_EQ(ids->Device(0x8086, 0x0001), std::nullopt) << "a subsystem is not a device";
  EXPECT_EQ(ids->Device(0x10b7, 0x0002), std::nullopt) << "an entry of another section";
  EXPECT_EQ(ids->Vendor(0x1234), std::nullopt);

  struct Case {
    uint8_t base, sub, interface;
    std::optional<std::string> name;
  } cases[] = {
      {0x06, 0x04, 0x00, "PCI bridge"},
      {0x06, 0x04, 0x01, "PCI bridge (Subtractive decode)"},
      {0x0c, 0x03, 0x30, "USB controller (XHCI)"},
      {0x0c, 0x03, 0x20, "USB controller"},
      {0x03, 0x00, 0x00, "Display controller"},  // no sub class listed: the base class
      {0x07, 0x00, 0x00, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids->Class(c.base, c.sub, c.interface), c.name) << int(c.base) << "/" << int(c.sub);
  }
  EXPECT_FALSE(PciIds::Load(FixturePath("no-such-pci.ids")));
}

// A number listed more than once takes its last entry, across every block of its vendor or
// class; a line with a number and no name is no entry; a block ends at any line that starts a
// section, not at a comment; lines of tabs alone are passed over.
TEST(PciIds, TheLastEntryOfANumberWinsAcrossBlocks) {
  const PciIds ids = PciIds::Parse(
      "1111  First\n"
      "\t0001  One\n"
      "\t\t1111 0002  Subsystem\n"
      "\t0002  Two\n"
      "# a comment does not end the block\n"
      "\t0003  Three\n"
      "2222  Other\n"
      "\t0001  Other's one\n"
      "1111  First again\n"
      "\t0002  Two, later\n"
      "\t0001\n"
      "\t\t\n"
      "\t0004  Four\r\n"
      "X 01  Unknown section\n"
      "\t0005  Not a device of 1111\n"
      "C 06  Bridge\n"
      "\t04  PCI bridge\n"
      "\t\t01  Subtractive decode\n"
      "C 06  Bridge again\n"
      "\t04  PCI-to-PCI bridge\n"
      "\t80  Other\n"
      "\t\t01  Under another sub class\n");
  EXPECT_EQ(ids.Vendor(0x1111), "First again");
  struct Case {
    uint16_t vendor, device;
    std::optional<std::string> name;
  } cases[] = {
      {0x1111, 0x0001, "One"},         // the nameless line later is no entry
      {0x1111, 0x0002, "Two, later"},  // the second block wins
      {0x1111, 0x0003, "Three"},
      {0x1111, 0x0004, "Four"},
      {0x1111, 0x0005, std::nullopt},
      {0x2222, 0x0001, "Other's one"},
      {0x2222, 0x0002, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ids.Device(c.vendor, c.device), c.name) << c.vendor << ":" << c.device;
  EXPECT_EQ(ids.Class(0x06, 0x04, 0x01), "PCI-to-PCI bridge (Subtractive decode)");
  EXPECT_EQ(ids.Class(0x06, 0x80, 0x01), "Other (Under another sub class)");
  EXPECT_EQ(ids.Class(0x06, 0x01, 0x00), "Bridge again");
  EXPECT_TRUE(PciIds::Parse("# nothing but a comment\n").empty());
}

// The list is scanned many bytes at a time: the same answers wherever its lines fall, with
// long runs of subsystem lines to pass over and blocks that end a few bytes before the text.
TEST(PciIds, FindsTheSameEntriesWhereverTheLinesFall) {
  std::string subsystems;
  for (int i = 0; i < 12; ++i) subsystems += "\t\t1111 000" + std::to_string(i % 10) + "  Subsystem of a kind\n";
  for (std::size_t shift = 0; shift < 70; ++shift) {
    const std::string text = "#" + std::string(shift, '-') + "\n" +
                             "1111  First\n"
                             "\t0001  One\n" +
                             subsystems +
                             "\t\t\n"
                             "# a comment\n"
                             "\t0002  Two\n" +
                             subsystems +
                             "2222  Second\n"
                             "\t0001  Second's one\n"
                             "\n"
                             "1111  First again\n" +
                             subsystems +
                             "\t0003  Three\n"
                             "\t0001  One, later\n"
                             "3333  Last\n"
                             "\t0009  Nine";
    const PciIds ids = PciIds::Parse(text);
    struct Case {
      uint16_t vendor, device;
      std::optional<std::string> name;
    } cases[] = {
        {0x1111, 0x0001, "One, later"}, {0x1111, 0x0002, "Two"},          {0x1111, 0x0003, "Three"},
        {0x1111, 0x0009, std::nullopt}, {0x2222, 0x0001, "Second's one"}, {0x2222, 0x0002, std::nullopt},
        {0x3333, 0x0009, "Nine"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(ids.Device(c.vendor, c.device), c.name) << "shift " << shift << ", " << c.vendor << ":" << c.device;
    }
    EXPECT_EQ(ids.Vendor(0x1111), "First again") << "shift " << shift;
    EXPECT_EQ(ids.Vendor(0x3333), "Last") << "shift " << shift;
  }
}

// The list reads its index on the first lookup, and the devices of the vendor that lookup names
// in the same pass; another vendor's devices on their own first lookup. Each check below runs on
// lists whose first lookup names the vendor checked, another vendor, or a class.
enum class First { kThisVendor, kOtherVendor, kClass };

PciIds ListLookedUpFirst(const std::string& text, uint16_t vendor, First first) {
  PciIds ids = PciIds::Parse(text);
  switch (first) {
    case First::kThisVendor:
      ids.Vendor(vendor);
      break;
    case First::kOtherVendor:
      ids.Device(0x7777, 0x0001);
      break;
    case First::kClass:
      ids.Class(0x06, 0x04, 0x00);
      break;
  }
  return ids;
}

const First kFirsts[] = {First::kThisVendor, First::kOtherVendor, First::kClass};

// A vendor's block ends at the next line under no tab that is not a comment or blank, whatever
// that line holds: the devices under it are no longer the vendor's.
TEST(PciIds, AVendorsBlockEndsAtAnyLineUnderNoTab) {
  const char* enders[] = {"2222  Other", "2222", "zzzz  Not a vendor", "C 06  Bridge", "X\tNot a vendor",
                          "\r",          " 1111  Indented", "C 0g  Not a class", "7777  Another", "1111"};
  for (const char* ender : enders) {
    for (First first : kFirsts) {
      const PciIds ids = ListLookedUpFirst(std::string("1111  First\n"
                                                       "\t0001  One\n"
                                                       "# a comment\n"
                                                       "\n"
                                                       "\t\t\n"
                                                       "\t0002  Two\n") +
                                               ender +
                                               "\n"
                                               "\t0003  After the block\n"
                                               "\t\t1111 0004  A subsystem\n",
                                           0x1111, first);
      const std::string where = std::string(ender) + ", first lookup " + std::to_string(static_cast<int>(first));
      EXPECT_EQ(ids.Vendor(0x1111), "First") << where;
      EXPECT_EQ(ids.Device(0x1111, 0x0001), "One") << where;
      EXPECT_EQ(ids.Device(0x1111, 0x0002), "Two") << where;
      EXPECT_EQ(ids.Device(0x1111, 0x0003), std::nullopt) << where;
      EXPECT_EQ(ids.Device(0x1111, 0x0004), std::nullopt) << where;
    }
  }
}

// Numbers are read whatever the case of their digits, and bytes that are no digits never pass
// for a number; a vendor's devices out of order and in several blocks are found by number.
TEST(PciIds, ReadsNumbersInEitherCaseAndOnlyDigitsAsNumbers) {
  const std::string text =
      "ABCD  Capitals\n"
      "\t1A2b  Mixed\n"
      "\t\x10\x10\x10\x10  Control bytes\n"
      "\t00aa  Small\n"
      "\t00AB  Big\n"
      "\t0010  Out of order\n"
      "abcd  Small again\n"
      "\t0009  In the second block\n"
      "\t00ab  Later wins\n"
      "\x10\x10\x10\x10  Not a vendor\n"
      "\t0001  Not a device of 0000\n"
      "0000  Zero\n"
      "\t0002  Zero's\n";
  for (First first : kFirsts) {
    const PciIds ids = ListLookedUpFirst(text, 0xabcd, first);
    const std::string where = "first lookup " + std::to_string(static_cast<int>(first));
    EXPECT_EQ(ids.Vendor(0xabcd), "Small again") << where;
    struct Case {
      uint16_t vendor, device;
      std::optional<std::string> name;
    } cases[] = {
        {0xabcd, 0x1a2b, "Mixed"},           {0xabcd, 0x0000, std::nullopt}, {0xabcd, 0x00aa, "Small"},
        {0xabcd, 0x00ab, "Later wins"},      {0xabcd, 0x0010, "Out of order"}, {0xabcd, 0x0009, "In the second block"},
        {0x0000, 0x0001, std::nullopt},      {0x0000, 0x0002, "Zero's"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(ids.Device(c.vendor, c.device), c.name) << where << ", " << c.vendor << ":" << c.device;
    }
    EXPECT_EQ(ids.Vendor(0x0000), "Zero") << where;
  }
}

// The vendors and devices of the system's list, read line by line into maps as a plain reader
// would (a later entry of a number wins), against what the list finds in its index.
struct PlainList {
  std::map<uint16_t, std::string> vendors;
  std::map<std::pair<uint16_t, uint16_t>, std::string> devices;
};

std::optional<std::pair<uint16_t, std::string>> PlainEntry(const std::string& line) {
  if (line.size() < 5 || line.find_first_not_of("0123456789abcdefABCDEF") < 4) return std::nullopt;
  if (line[4] != ' ' && line[4] != '\t') return std::nullopt;
  const std::size_t name = line.find_first_not_of(" \t", 4);
  if (name == std::string::npos) return std::nullopt;
  const std::size_t last = line.find_last_not_of("\r ");
  return std::pair{static_cast<uint16_t>(std::stoul(line.substr(0, 4), nullptr, 16)),
                   last < name ? std::string() : line.substr(name, last + 1 - name)};
}

PlainList ReadPlainly(const std::string& text) {
  PlainList list;
  int vendor = -1;  // the block the lines are in, if any
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tabs = line.find_first_not_of('\t');
    if (line.empty() || line[0] == '#' || tabs == std::string::npos) continue;
    if (tabs == 0) {
      vendor = -1;
      if (line.rfind("C ", 0) == 0) continue;
      if (auto entry = PlainEntry(line)) {
        vendor = entry->first;
        list.vendors[entry->first] = entry->second;
      }
    } else if (tabs == 1 && vendor >= 0) {
      if (auto entry = PlainEntry(line.substr(1))) {
        list.devices[{static_cast<uint16_t>(vendor), entry->first}] = entry->second;
      }
    }
  }
  return list;
}

TEST(PciIds, NamesEveryVendorAndDeviceOfTheSystemsListAsALineByLineReading) {
  const std::string path = "/usr/share/misc/pci.ids";
  std::ifstream file(path, std::ios::binary);
  if (!file) GTEST_SKIP() << "no " << path;
  std::stringstream text;
  text << file.rdbuf();
  const PlainList plain = ReadPlainly(text.str());
  ASSERT_GT(plain.devices.size(), 1000u);
  // The vendor with the most devices, whose devices a first lookup of it gathers in the index's
  // pass; the others' are gathered on their own first lookup.
  std::map<uint16_t, int> devices_of;
  for (const auto& [number, name] : plain.devices) ++devices_of[number.first];
  const uint16_t largest =
      std::max_element(devices_of.begin(), devices_of.end(), [](auto& a, auto& b) { return a.second < b.second; })
          ->first;
  for (bool largest_first : {true, false}) {
    auto ids = PciIds::Load(path);
    ASSERT_TRUE(ids);
    if (largest_first) ids->Device(largest, 0);
    for (const auto& [vendor, name] : plain.vendors) EXPECT_EQ(ids->Vendor(vendor), name) << vendor;
    for (const auto& [number, name] : plain.devices) {
      EXPECT_EQ(ids->Device(number.first, number.second), name) << number.first << ":" << number.second;
    }
    // And nothing where the file has nothing: numbers beside each vendor's devices.
    for (const auto& [number, name] : plain.devices) {
      const uint16_t next = static_cast<uint16_t>(number.second + 1);
      if (!plain.devices.contains({number.first, next})) {
        EXPECT_EQ(ids->Device(number.first, next), std::nullopt) << number.first << ":" << next;
      }
    }
  }
}

// Drops the names from every entry of a report, to compare it with one made without them.
void DropNames(json& value) {
  if (value.is_object()) {
    for (const char* key : {"vendor_name", "device_name", "class_name"}) value.erase(key);
  }
  if (value.is_structured()) {
    for (auto& item : value) DropNames(item);
  }
}

const json* Entry(const json& list, const std::string& bdf) {
  for (const json& entry : list) {
    if (entry.value("bdf", "") == bdf) return &entry;
  }
  return nullptr;
}

TEST_F(ToolTest, NamesJoinTheNumbersInTheReportAndTheTimelineWhenThereIsAList) {
  WriteFile(dir_ / "s.yaml", kHotPlugScenario);
  const std::string scenario = (dir_ / "s.yaml").string();
  Command named = Ferrosim({"run", scenario, "--json", "-"}, {"FERRO_PCI_IDS=" + FixturePath("pci.ids")});
  Command bare = Ferrosim({"run", scenario, "--json", "-"}, {"FERRO_PCI_IDS=" + (dir_ / "none").string()});
  ASSERT_EQ(named.status, 0) << named.err;
  ASSERT_EQ(bare.status, 0) << bare.err;
  json with = json::parse(named.out), without = json::parse(bare.out);

  for (const json* list : {&with["devices"], &with["pci"], &with["snapshots"][1]["pci"]}) {
    const json* nic = Entry(*list, "01:01.0");
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ((*nic)["vendor_name"], "Test Silicon & Co");
    EXPECT_EQ((*nic)["device_name"], "Fast <Ethernet> 100");
    EXPECT_EQ((*nic)["class_name"], "Ethernet controller");
  }
  const json* scsi = Entry(with["pci"], "01:03.0");
  ASSERT_NE(scsi, nullptr);
  EXPECT_EQ((*scsi)["vendor_name"], "Storage Works");
  EXPECT_FALSE(scsi->contains("device_name")) << "a device the list does not have";
  EXPECT_EQ((*scsi)["class_name"], "SCSI storage controller");

  // Without a list there are only the numbers, and everything else is as it was.
  EXPECT_EQ(without.dump().find("_name\""), std::string::npos);
  DropNames(with);
  EXPECT_EQ(with, without);

  EXPECT_NE(named.err.find("01:01.0  Test Silicon & Co Fast <Ethernet> 100 (Ethernet controller)  started"),
            std::string::npos)
      << named.err;
  EXPECT_NE(named.err.find("01:03.0 9005:00c0 010000 slot 3  Storage Works (SCSI storage controller)  Command"),
            std::string::npos)
      << named.err;
  EXPECT_NE(bare.err.find("01:01.0  started"), std::string::npos) << bare.err;
}

}  // namespace
}  // namespace ferro::sim::testing
