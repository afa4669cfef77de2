// The filter on the whole stand-in machine: the real PCI bus driver below, the PnP manager
// sending the platform's order of requests. A card hot-added into a slot is probed and
// programmed before its start, and its final configuration space, dumped in the lspci -xxx
// form and read back by the real lspci, shows what the filter decided.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "run/player.h"
#include "scenario/load.h"

namespace {

// A hot-plug bridge with one boot adapter in slot 1 and an empty slot 3; the boot adapter's
// and the card's Status registers are the case's.
std::string Scenario(const char* sibling_status, const char* card_status) {
  return std::string(R"(name: hot-add
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge:
        primary: 0
        secondary: 1
        subordinate: 1
        devices:
          - {at: "01.0", slot: 1, id: "8086:1229", class: "020000", command: 0x0207, status: )") +
         sibling_status + R"(, bars: [mem 0x1000]}
  slots:
    - {number: 1, bus: 1, device: 1}
    - {number: 3, bus: 1, device: 3}
install: {ferrofilt: true}
cards:
  nic: {id: "10b7:9050", class: "020000", status: )" + card_status + R"(, bars: [io 0x80, mem 0x80]}
events:
  - boot
  - insert: {slot: 3, card: nic}
)";
}

// What `lspci -F FILE -vv` says of one function: its block, from its heading to the next.
std::string LspciBlock(const std::string& dump, const std::string& bdf) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("hotp-lspci-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << dump;
  const std::string command = "lspci -F " + file.string() + " -vv 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, read);
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  const auto start = text.find(bdf.substr(0, 2) == "00" ? bdf.substr(3) : bdf);
  if (start == std::string::npos) return "";
  const auto end = text.find("\n\n", start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool HaveLspci() { return std::system("lspci --version >/dev/null 2>&1") == 0; }

struct HotAddCase {
  const char* name;
  const char* sibling_status;
  const char* card_status;
  uint16_t final_command;  // the filter's last Command write to the card
  const char* fast_b2b;    // as lspci shows it
  uint16_t sibling_command;
};

class HotAddOnTheMachineTest : public testing::TestWithParam<HotAddCase> {};

TEST_P(HotAddOnTheMachineTest, CardIsProgrammedBeforeItsStart) {
  const HotAddCase& c = GetParam();
  auto loaded = ferro::scenario::LoadScenarioText(Scenario(c.sibling_status, c.card_status), "t.yaml");
  ASSERT_TRUE(loaded) << loaded.messages.front();
  ferro::sim::SimMachine machine(*loaded.scenario);
  ferro::sim::Player player(*loaded.scenario, machine, false);
  const ferro::sim::RunRecord run = player.Play();
  ASSERT_EQ(run.end, ferro::sim::RunEnd::Ok);

  // The card's Command writes, in order: the filter's probe, its zero and its final value,
  // then the bus driver's start turning decoding on.
  std::vector<uint16_t> writes;
  for (const pcihw::WriteRecord& write : machine.hardware().write_log()) {
    if (write.bus == 1 && write.device == 3 && write.offset == 4 && write.written.size() == 2) {
      writes.push_back(static_cast<uint16_t>(write.written[0] | write.written[1] << 8));
    }
  }
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0], 0x03FF);
  EXPECT_EQ(writes[1], 0x0000);
  EXPECT_EQ(writes[2], c.final_command);
  EXPECT_EQ(writes[3] & ~0x0003, c.final_command) << "the start adds decoding only";

  EXPECT_EQ(machine.hardware().read_register(1, 1, 0, 0x04, 2), c.sibling_command);

  if (!HaveLspci()) GTEST_SKIP() << "lspci is not installed";
  const std::string block = LspciBlock(machine.hardware().lspci_dump(), "01:03.0");
  ASSERT_FALSE(block.empty()) << machine.hardware().lspci_dump();
  EXPECT_NE(block.find("Latency: 144"), std::string::npos) << block;
  EXPECT_NE(block.find("Cache Line Size: 32 bytes"), std::string::npos) << block;
  for (const char* bit : {"BusMaster+", "SpecCycle+", "MemWINV+", "VGASnoop+", "ParErr+",
                          "Stepping+", "SERR+", c.fast_b2b}) {
    EXPECT_NE(block.find(bit), std::string::npos) << bit << " in\n" << block;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, HotAddOnTheMachineTest,
    testing::Values(HotAddCase{"Enabled", "0x0280", "0x0280", 0x03FC, "FastB2B+", 0x0207},
                    HotAddCase{"Disabled", "0x0000", "0x0280", 0x01FC, "FastB2B-", 0x0207},
                    HotAddCase{"Conflict", "0x0280", "0x0000", 0x01FC, "FastB2B-", 0x0007}),
    [](const testing::TestParamInfo<HotAddCase>& info) { return std::string(info.param.name); });

}  // namespace
