// Soft reset on the way back from D3, and configuration reads that fail or come back short.
#include <gtest/gtest.h>

#include <array>

#include "machine_fixtures.h"

namespace pcihw::test {
namespace {

struct Programmed {
  uint32_t command, cache_line, latency, line;
};

// Reads through ordinary configuration cycles at 00:04.0, so a test using it has to place its
// function there.
Programmed programmed(Machine& machine) {
  return {machine.read_register(0, 4, 0, reg::kCommand, 2), machine.read_register(0, 4, 0, reg::kCacheLineSize, 1),
          machine.read_register(0, 4, 0, reg::kLatencyTimer, 1),
          machine.read_register(0, 4, 0, reg::kInterruptLine, 1)};
}

// Of the four cases, just the return from D3 without No Soft Reset loses the programmed values; D1
// and D2 keep them.
TEST(Power, ReturnFromD3ResetsTheProgrammedRegistersUnlessNoSoftReset) {
  const struct {
    bool no_soft_reset;
    PowerState low;
    bool reset;
  } cases[] = {{false, PowerState::D3, true},
               {true, PowerState::D3, false},
               {false, PowerState::D2, false},
               {false, PowerState::D1, false}};
  for (const auto& c : cases) {
    Machine machine;
    FunctionSpec spec = adapter(0x9050);
    spec.command = 0x0003;  // as the firmware left it
    spec.no_soft_reset = c.no_soft_reset;
    const FunctionId id = machine.add_device(machine.root_segment(), 4, single(spec));
    machine.write_register(0, 4, 0, reg::kCommand, 2, 0x0147);
    // One two-byte write covers both neighbouring registers: the low byte 0x08 goes to Cache Line
    // Size, the high byte 0x90 to the Latency Timer.
    machine.write_register(0, 4, 0, reg::kCacheLineSize, 2, 0x9008);
    machine.write_register(0, 4, 0, reg::kInterruptLine, 1, 11);

    machine.set_power_state(id, c.low);
    EXPECT_EQ(machine.power_state(id), c.low);
    EXPECT_EQ(programmed(machine).command, 0x0147u) << "nothing changes on the way down";
    // Cleared after the way down, so that the log holds nothing but what the return to D0 does.
    machine.clear_write_log();
    machine.set_power_state(id, PowerState::D0);
    // The registers the reset put back show in the write log, marked as no cycle's doing.
    const std::vector<WriteRecord> log = machine.write_log();
    if (c.reset) {
      ASSERT_EQ(log.size(), 3u);
      // Records come in register order, and the bytes are the values after the reset, low byte
      // first: Command goes back to the firmware's 0x0003, not to zero.
      const std::pair<uint32_t, std::vector<uint8_t>> expected[] = {
          {reg::kCommand, {0x03, 0x00}}, {reg::kCacheLineSize, {0x00}}, {reg::kLatencyTimer, {0x00}}};
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(log[i].reset);
        EXPECT_EQ(log[i].offset, expected[i].first);
        EXPECT_EQ(log[i].stuck, expected[i].second);
      }
    } else {
      EXPECT_TRUE(log.empty());
    }
    const Programmed after = programmed(machine);
    EXPECT_EQ(after.command, c.reset ? 0x0003u : 0x0147u);
    EXPECT_EQ(after.cache_line, c.reset ? 0u : 0x08u);
    EXPECT_EQ(after.latency, c.reset ? 0u : 0x90u);
    EXPECT_EQ(after.line, 11u) << "Interrupt Line is not reset";
    EXPECT_EQ(machine.function(id)->power, PowerState::D0);
  }
}

// The fault is set for two reads; the third is answered normally without the fault being cleared.
TEST(ReadFaults, FailingReadsAreUnansweredForTheirCountThenRecover) {
  Machine machine;
  const FunctionId id = machine.add_device(machine.root_segment(), 4, single(adapter(0x9050)));
  machine.set_read_fault(id, ReadFault{ReadFaultKind::fail, 2, std::nullopt});
  std::array<uint8_t, 4> buffer{};
  for (int read = 0; read < 2; ++read) {
    // Starting from zero proves that the failed read itself filled the buffer with 0xFF.
    buffer.fill(0);
    const AccessResult result = machine.read(0, 4, 0, 0, buffer);
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_FALSE(result.answered);
    EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  }
  EXPECT_TRUE(machine.write_register(0, 4, 0, reg::kLatencyTimer, 1, 0x90).answered) << "writes unaffected";
  const AccessResult result = machine.read(0, 4, 0, 0, buffer);
  EXPECT_EQ(result.transferred, 4u);
  // Vendor 0x10b7 and device 0x9050, each low byte first.
  EXPECT_EQ(buffer, (std::array<uint8_t, 4>{0xb7, 0x10, 0x50, 0x90}));
}

// With no byte count given, half the requested length arrives, rounded down: 32 of 64, 0 of 1. A
// given count is held below the request, so 100 on a 4-byte read gives 3. The function still
// counts as answering even when nothing is transferred, unlike a failing read.
TEST(ReadFaults, ShortReadsTransferFewerBytesAndLeaveTheRestUntilCleared) {
  Machine machine;
  const FunctionId id = machine.add_device(machine.root_segment(), 4, single(adapter(0x9050)));
  const struct {
    std::optional<uint32_t> short_bytes;
    size_t length;
    uint32_t transferred;
  } cases[] = {{std::nullopt, 64, 32}, {std::nullopt, 1, 0}, {63, 64, 63}, {100, 4, 3}, {0, 2, 0}};
  for (const auto& c : cases) {
    // No read count is given, so the fault lasts until it is replaced or cleared; each case
    // replaces the one before.
    machine.set_read_fault(id, ReadFault{ReadFaultKind::short_, std::nullopt, c.short_bytes});
    for (int read = 0; read < 3; ++read) {  // until cleared
      // The filler differs from the vendor's low byte 0xb7, so untouched bytes can be told from
      // transferred ones.
      std::vector<uint8_t> buffer(c.length, 0xAB);
      const AccessResult result = machine.read(0, 4, 0, 0, buffer);
      EXPECT_EQ(result.transferred, c.transferred) << c.length;
      EXPECT_TRUE(result.answered);
      if (c.transferred > 0) {
        EXPECT_EQ(buffer[0], 0xb7);
      }
      for (size_t i = c.transferred; i < c.length; ++i) ASSERT_EQ(buffer[i], 0xAB);
    }
  }
  machine.clear_read_fault(id);
  std::vector<uint8_t> buffer(64);
  EXPECT_EQ(machine.read(0, 4, 0, 0, buffer).transferred, 64u);
}

}  // namespace
}  // namespace pcihw::test
