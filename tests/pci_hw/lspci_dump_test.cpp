// The dump of the reachable configuration spaces, read back by the real lspci.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

// Fills the caller's machine and returns it so that calls can be chained. Four functions are
// reachable: three on bus 0 and the adapter at 01:01.0. The bridge at 1f has no bus numbers, so
// the device behind it cannot be addressed.
Machine& example(Machine& machine) {
  FunctionSpec host;
  host.vendor_id = 0x8086;
  host.device_id = 0x7190;
  host.class_code = 0x060000;
  host.revision = 3;
  machine.add_device(machine.root_segment(), 0, single(host));
  FunctionSpec nic = adapter(0x9050, {{BarKind::io, 0x80}, {BarKind::mem, 0x80}});
  // Fast back-to-back (0x0080) and medium DEVSEL timing (0x0200); the first appears in lspci's
  // output as FastB2B+.
  nic.status = 0x0280;
  FunctionSpec hot_bridge = bridge(1, 8, {at(1, nic)});
  hot_bridge.command = 0x0007;
  machine.add_device(machine.root_segment(), 0x1e, single(hot_bridge));
  machine.add_device(machine.root_segment(), 0x1f, single(bridge(0, 0, {at(0, adapter(0x1111))})));
  return machine;
}

TEST(LspciDump, ListsReachableFunctionsInBusOrderInTheDumpFormat) {
  Machine machine;
  const std::string dump = example(machine).lspci_dump();
  // rfind limited to position 0 tests for a prefix. Registers are dumped byte by byte, lowest
  // first, so vendor 0x8086 shows as 86 80 and class 0x060000 after the revision as 00 00 06.
  EXPECT_EQ(dump.rfind("00:00.0 0600: 8086:7190 (rev 03)\n00: 86 80 90 71 00 00 00 00 03 00 00 06 00 00 00 00\n", 0), 0u)
      << dump.substr(0, 200);
  const size_t bridge = dump.find("00:1e.0 0604: 8086:244e\n");
  const size_t nic = dump.find("01:01.0 0200: 10b7:9050\n");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(nic, std::string::npos);
  EXPECT_LT(bridge, nic);
  EXPECT_NE(dump.find("00:1f.0 0604"), std::string::npos);
  EXPECT_EQ(dump.find("1111"), std::string::npos) << "the unnumbered bridge's device is unreachable";
  // A function's block ends with row f0 and a blank line; the bridge at 1f closes bus 0, and bus 1
  // follows directly.
  EXPECT_NE(dump.find("f0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n\n01:01.0"), std::string::npos);
  size_t headers = 0;
  // Counts the first hex row of every function. The space after the colon keeps title lines such
  // as 00:1e.0 out of the count.
  for (size_t at = dump.find("\n00: "); at != std::string::npos; at = dump.find("\n00: ", at + 1)) ++headers;
  EXPECT_EQ(headers, 4u);
}

// Collects what the command prints on standard output. The exit status is dropped and a pipe that
// can't be opened gives an empty string, so callers judge by the text alone.
std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, got);
    pclose(pipe);
  }
  return output;
}

TEST(LspciDump, TheRealLspciReadsItBack) {
  // The shell prints a path or name when it finds the tool and nothing when it doesn't.
  if (run("command -v lspci").empty()) GTEST_SKIP() << "lspci is not installed";
  Machine machine;
  example(machine);
  // Values chosen for how lspci prints them: 0x90 is latency 144, a cache line size of 8 dwords is
  // 32 bytes, and 0x0147 sets I/O, memory, Bus Master, parity response and SERR. The cycles reach
  // bus 1 through the bridge at 1e.
  machine.write_register(1, 1, 0, reg::kLatencyTimer, 1, 0x90);
  machine.write_register(1, 1, 0, reg::kCacheLineSize, 1, 8);
  machine.write_register(1, 1, 0, reg::kCommand, 2, 0x0147);

  const std::string path = ::testing::TempDir() + "pcihw_lspci_dump.txt";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before lspci opens it.
  std::ofstream(path) << machine.lspci_dump();
  // Standard error is merged in so that a complaint from lspci appears in the failure messages.
  const std::string shown = run("lspci -F " + path + " -nn -vv 2>&1");
  std::remove(path.c_str());

  const size_t nic = shown.find("01:01.0 ");
  ASSERT_NE(nic, std::string::npos) << shown;
  // Cuts off the bridges listed earlier, whose own Control and Latency lines could otherwise
  // satisfy the searches.
  const std::string nic_part = shown.substr(nic);
  EXPECT_NE(nic_part.find("[10b7:9050]"), std::string::npos) << nic_part;
  EXPECT_NE(nic_part.find("Control: I/O+ Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr+"),
            std::string::npos) << nic_part;
  EXPECT_NE(nic_part.find("FastB2B+"), std::string::npos) << "Status bit 7: " << nic_part;
  EXPECT_NE(nic_part.find("Latency: 144"), std::string::npos) << nic_part;
  EXPECT_NE(nic_part.find("Cache Line Size: 32 bytes"), std::string::npos) << nic_part;
  EXPECT_NE(shown.find("00:1e.0 PCI bridge [0604]: Intel Corporation"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Bus: primary=00, secondary=01, subordinate=08"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[8086:7190] (rev 03)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace pcihw::test
