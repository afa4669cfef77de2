/*
 * Checks how PCI configuration writes become report text, at two levels. DecodeConfigWrite and
 * FormatRegisterWrite take one write with the header type and the old bytes handed in, while
 * ConfigWriteDecoder starts from a list of functions and carries what it has learned from one
 * write to the next, so the order of the writes given to Describe is part of the input. Small
 * builders make the writes and the 256-byte spaces, and the expected lines are compared whole, so
 * a missing, extra or reordered line fails as well as a wrong word.
 */
#include "report/config_writes.h"

#include <vector>

#include <gtest/gtest.h>

namespace ferro::sim {
namespace {

// Here written is what went out on the bus and stuck is what the register holds afterwards. An
// empty stuck stands for a write nobody answered, because answered is derived from it. The default
// address prints as 01:03.0.
pcihw::WriteRecord Write(uint32_t offset, std::vector<uint8_t> written, std::vector<uint8_t> stuck,
                         uint8_t bus = 1, uint8_t device = 3) {
  pcihw::WriteRecord write;
  write.bus = bus;
  write.device = device;
  write.offset = offset;
  write.written = std::move(written);
  write.stuck = std::move(stuck);
  write.answered = !write.stuck.empty();
  return write;
}

// Takes the write by value, so it wraps a Write(...) expression and hands back the marked copy.
pcihw::WriteRecord Reset(pcihw::WriteRecord write) {
  write.reset = true;
  return write;
}

pcihw::WriteRecord By(std::string writer, uint64_t sequence, pcihw::WriteRecord write) {
  write.by = std::move(writer);
  write.sequence = sequence;
  return write;
}

// Keeps the text and drops the sequence, so a test that cares about a line's place has to read the
// sequences itself.
std::vector<std::string> Texts(const std::vector<ConfigLine>& lines) {
  std::vector<std::string> texts;
  for (const ConfigLine& line : lines) texts.push_back(line.text);
  return texts;
}

// A type 0 space with Command 0x0000, Latency Timer 0x20, BAR0 an I/O BAR at 0xe001.
pcihw::ConfigBytes DeviceSpace() {
  pcihw::ConfigBytes space{};
  space[0x0D] = 0x20;
  // Low byte first: 0x01 here, 0xE0 next and two zero bytes above read as 0x0000e001, and bit 0
  // marks the BAR as I/O.
  space[0x10] = 0x01;
  space[0x11] = 0xE0;
  return space;
}

// A type 1 space with no bus numbers yet.
pcihw::ConfigBytes BridgeSpace() {
  pcihw::ConfigBytes space{};
  // Offset 0x0E is the header type byte. All else stays zero, which is why the bridge windows in
  // the cases below start from [0x0000] and [0x00000000].
  space[0x0E] = 0x01;
  return space;
}

// One row of the table. An empty before means the old contents are not known, which is different
// from a space full of zeros: the first gives "←" with no old value, the second "0x0000 → ...".
struct Case {
  const char* what;
  pcihw::WriteRecord write;
  uint8_t header_type;
  std::optional<pcihw::ConfigBytes> before;
  std::vector<std::string> expected;
};

TEST(ConfigWrites, DecodesRegistersAndWhatTheWriteChanged) {
  // The bracketed text follows from the value. 0x0207 has bits 0, 1, 2 and 9 set, hence I/O,
  // Memory, BusMaster and FastB2B. Writing 0x07ff where 0x03ff stuck shows the stuck value and
  // adds the written one. A window base ends in zeros and a limit in ones: I/O limit 0x30 is
  // 0x3fff, and memory limit 0x86f0 is 0x86ffffff.
  const std::vector<Case> cases = {
      {"Command with its bits, old to new", Write(0x04, {0x07, 0x02}, {0x07, 0x02}), 0, DeviceSpace(),
       {"Command 0x0000 [-] → 0x0207 [I/O Memory BusMaster FastB2B]"}},
      {"bits the function does not implement", Write(0x04, {0xFF, 0x07}, {0xFF, 0x03}), 0,
       DeviceSpace(),
       {"Command 0x0000 [-] → 0x03ff [I/O Memory BusMaster SpecialCycles MemWrInv VGASnoop "
        "ParityErr Stepping SERR FastB2B] (wrote 0x07ff)"}},
      {"a write that changes nothing", Write(0x0D, {0x20}, {0x20}), 0, DeviceSpace(),
       {"Latency Timer = 0x20 (unchanged)"}},
      {"one cycle over two registers", Write(0x0C, {0x08, 0x40}, {0x08, 0x40}), 0, DeviceSpace(),
       {"Cache Line Size 0x00 → 0x08", "Latency Timer 0x20 → 0x40"}},
      {"old value not known", Write(0x04, {0x03, 0x00}, {0x03, 0x00}), 0, std::nullopt,
       {"Command ← 0x0003 [I/O Memory]"}},
      {"nothing answered", Write(0x04, {0x03, 0x00}, {}), 0, std::nullopt,
       {"Command ✗ 0x0003 (no function answered)"}},
      {"part of a register, the rest known", Write(0x05, {0x02}, {0x02}), 0, DeviceSpace(),
       {"Command 0x0000 [-] → 0x0200 [FastB2B]"}},
      {"part of a register, the rest not known", Write(0x05, {0x02}, {0x02}), 0, std::nullopt,
       {"Command+1 ← 0x02"}},
      {"bridge bus numbers in one cycle", Write(0x18, {0x00, 0x02, 0x05, 0x40}, {0x00, 0x02, 0x05, 0x40}),
       1, BridgeSpace(),
       {"Primary Bus = 0x00 (unchanged)", "Secondary Bus 0x00 → 0x02", "Subordinate Bus 0x00 → 0x05",
        "Secondary Latency Timer 0x00 → 0x40"}},
      {"bridge windows with their addresses", Write(0x1C, {0x20, 0x30}, {0x20, 0x30}), 1, BridgeSpace(),
       {"I/O Base 0x00 [0x0000] → 0x20 [0x2000]", "I/O Limit 0x00 [0x0fff] → 0x30 [0x3fff]"}},
      {"memory window", Write(0x20, {0x00, 0x83, 0xF0, 0x86}, {0x00, 0x83, 0xF0, 0x86}), 1,
       BridgeSpace(),
       {"Memory Base 0x0000 [0x00000000] → 0x8300 [0x83000000]",
        "Memory Limit 0x0000 [0x000fffff] → 0x86f0 [0x86ffffff]"}},
      // The same offset is a BAR in a device and the bus numbers in a bridge.
      {"the header type chooses the layout", Write(0x18, {0x00, 0x00, 0x00, 0x82}, {0x00, 0x00, 0x00, 0x82}),
       0, std::nullopt, {"BAR2 ← 0x82000000"}},
      {"beyond the header", Write(0x44, {0x01}, {0x01}), 0, DeviceSpace(),
       {"device-specific 0x44 0x00 → 0x01"}},
      {"a register the soft reset put back", Reset(Write(0x0D, {0x00}, {0x00})), 0, DeviceSpace(),
       {"Latency Timer 0x20 → 0x00 (reset on the return to D0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts;
    // A null pointer is how the decoder is told that the old bytes are unknown. Otherwise the
    // pointer goes into the row itself, which outlives the call.
    for (const RegisterWrite& r : DecodeConfigWrite(c.write, c.header_type, c.before ? &*c.before : nullptr)) {
      texts.push_back(FormatRegisterWrite(r));
    }
    EXPECT_EQ(texts, c.expected);
  }
}

pcihw::FunctionInfo FunctionAt(uint8_t bus, uint8_t device, const pcihw::ConfigBytes& config) {
  pcihw::FunctionInfo info;
  info.bus = bus;
  info.device = device;
  info.config = config;
  return info;
}

// One decoder sees all the writes in order. A write of all ones to a BAR and the write after it
// become one line, and the ordinary writes keep a line of their own.
TEST(ConfigWrites, StepDecoderFollowsTheSpaceAndFoldsSizingProbes) {
  pcihw::ConfigBytes space = DeviceSpace();
  // Bits 1 and 2 of a memory BAR give its width, and 0x04 is the 64-bit value.
  space[0x14] = 0x04;  // BAR1: the low half of a 64-bit memory BAR; BAR2 its upper half
  // Only 01:03.0 is known at the start, so the write to 01:04.0 at the end has no old value to
  // show.
  ConfigWriteDecoder decoder({FunctionAt(1, 3, space)});
  const std::vector<ConfigLine> lines = decoder.Describe({
      Write(0x10, {0xFF, 0xFF, 0xFF, 0xFF}, {0x81, 0xFF, 0xFF, 0xFF}),  // BAR0 probe
      Write(0x10, {0x01, 0xE0, 0x00, 0x00}, {0x01, 0xE0, 0x00, 0x00}),  // and back
      Write(0x14, {0xFF, 0xFF, 0xFF, 0xFF}, {0x04, 0xF0, 0xFF, 0xFF}),  // BAR1 probe
      Write(0x14, {0x00, 0x00, 0x00, 0x83}, {0x04, 0x00, 0x00, 0x83}),  // then programmed
      Write(0x18, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}),  // upper half probe
      Write(0x18, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}),
      Write(0x1C, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00}),  // not implemented
      Write(0x1C, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}),
      Write(0x04, {0x03, 0x00}, {0x03, 0x00}),
      Write(0x04, {0x07, 0x00}, {0x07, 0x00}),  // the old value is the previous write's
      Write(0x04, {0x00, 0x00}, {0x00, 0x00}, 1, 4),  // another function: nothing known
  });
  // Eleven writes give six lines. BAR0 reads 0xffffff81; without its two flag bits that is
  // 0xffffff80, whose two's complement is 0x80 bytes. Its second write brings back the starting
  // value, so it says "restored", while BAR1 went from 0x00000004 to 0x83000004 and says "then".
  // The BAR at 0x1C read back zero and leaves no line.
  const std::vector<std::string> expected = {
      "01:03.0  BAR0 sized: reads 0xffffff81 (io, 0x80 bytes), restored 0x0000e001",
      "01:03.0  BAR1 sized: reads 0xfffff004 (64-bit mem), then 0x83000004",
      "01:03.0  BAR2 sized: reads 0xffffffff (upper half of a 64-bit BAR), restored 0x00000000",
      "01:03.0  Command 0x0000 [-] → 0x0003 [I/O Memory]",
      "01:03.0  Command 0x0003 [I/O Memory] → 0x0007 [I/O Memory BusMaster]",
      "01:04.0  Command ← 0x0000 [-]",
  };
  EXPECT_EQ(Texts(lines), expected);
}

// Each line names who made the write it tells and takes that write's place in the run (a
// sizing probe the probe's); a register the function put back itself names nobody.
TEST(ConfigWrites, LinesNameTheirWriterAndTakeTheirPlace) {
  pcihw::ConfigBytes space = DeviceSpace();
  // Gives the reset write at the end something to clear, so its line reads 0x08 → 0x00.
  space[0x0C] = 0x08;
  ConfigWriteDecoder decoder({FunctionAt(1, 3, space), FunctionAt(0, 0x1e, BridgeSpace())});
  const std::vector<ConfigLine> lines = decoder.Describe({
      By("pci", 11, Write(0x10, {0xFF, 0xFF, 0xFF, 0xFF}, {0x81, 0xFF, 0xFF, 0xFF})),
      By("pci", 14, Write(0x10, {0x01, 0xE0, 0x00, 0x00}, {0x01, 0xE0, 0x00, 0x00})),
      By("ferrofilt", 20, Write(0x04, {0x03, 0x00}, {0x03, 0x00})),
      By("PnP manager", 31, Write(0x18, {0x00, 0x02, 0x05}, {0x00, 0x02, 0x05}, 0, 0x1e)),
      By("", 40, Reset(Write(0x0C, {0x00}, {0x00}))),
  });
  const std::vector<std::string> expected = {
      "01:03.0 by pci  BAR0 sized: reads 0xffffff81 (io, 0x80 bytes), restored 0x0000e001",
      "01:03.0 by ferrofilt  Command 0x0000 [-] → 0x0003 [I/O Memory]",
      "00:1e.0 by PnP manager  bus numbers assigned: primary 0x00, secondary 0x00 → 0x02, subordinate 0x00 → 0x05",
      "01:03.0  Cache Line Size 0x08 → 0x00 (reset on the return to D0)",
  };
  EXPECT_EQ(Texts(lines), expected);
  // Five writes leave four numbers: 14, the restoring half of the BAR0 probe, is folded into the
  // line that carries 11.
  std::vector<uint64_t> sequences;
  for (const ConfigLine& line : lines) sequences.push_back(line.sequence);
  EXPECT_EQ(sequences, (std::vector<uint64_t>{11, 20, 31, 40}));
}

// The scan behind a bridge as the decoder shows it: bus numbers by what each write did to them,
// the sizing of all six BARs in one write one line per BAR there, and a function the step did
// not begin with known from its first writes on.
TEST(ConfigWrites, BusNumbersAndTheScansSizing) {
  // The bridge at 00:1e.0 starts with primary 0, secondary 1 and subordinate 8, the values its
  // first and last lines are measured against.
  pcihw::ConfigBytes above = BridgeSpace();
  above[0x19] = 0x01;
  above[0x1A] = 0x08;
  // The second argument gives header types by address for functions that have no known bytes. It
  // settles the layout, so offset 0x18 is read as bus numbers and not as BAR2, but supplies no old
  // values, which is why the first line for 01:03.0 has no arrows.
  ConfigWriteDecoder decoder({FunctionAt(0, 0x1e, above)}, {{"01:03.0", 0x01}, {"02:00.0", 0x01}});
  // Every byte written sticks, and the address comes first so that the list below reads by
  // function.
  auto one = [](uint8_t bus, uint8_t device, uint32_t offset, std::vector<uint8_t> bytes) {
    return Write(offset, bytes, bytes, bus, device);
  };
  std::vector<uint8_t> sized = {0x01, 0xFF, 0x00, 0x00, 0x04, 0x00, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Six BARs of four bytes make 24. The first twelve bytes are 0x0000ff01, 0xffe00004 and
  // 0xffffffff; the zero BARs after them get no line.
  sized.resize(24, 0x00);
  const std::vector<ConfigLine> lines = decoder.Describe({
      one(1, 3, 0x18, {0x01, 0x02, 0x08}),  // nothing known of the new bridge yet
      one(0, 0x1e, 0x1A, {0x09}),
      one(1, 3, 0x1A, {0x09}),              // known from the write before
      one(2, 0, 0x18, {0x02, 0x09, 0x09}),
      Write(0x10, std::vector<uint8_t>(24, 0xFF), sized, 9, 4),
      one(2, 0, 0x18, {0x00, 0x00, 0x00}),
      one(0, 0x1e, 0x1A, {0x08}),
      one(1, 3, 0x1A, {0x08}),
      one(1, 3, 0x1A, {0x05}),              // below, but not back to where a raise began
      one(0, 0x1e, 0x18, {0x00, 0x01, 0x08}),
  });
  // The verb depends on earlier writes. 01:03.0 goes from 8 to 9, a raise, and back to 8, where
  // that raise began, so it is "restored"; the next write to 5 is merely "lowered". A write of one
  // byte at 0x1A mentions the subordinate number alone. Both halves of the 64-bit BAR came in one
  // write, so this time its size can be told: 0xffffffffffe00000 gives 0x200000 bytes.
  const std::vector<std::string> expected = {
      "01:03.0  bus numbers assigned: primary 0x01, secondary 0x02, subordinate 0x08",
      "00:1e.0  bus numbers raised: subordinate 0x08 → 0x09",
      "01:03.0  bus numbers raised: subordinate 0x08 → 0x09",
      "02:00.0  bus numbers assigned: primary 0x02, secondary 0x09, subordinate 0x09",
      "09:04.0  BAR0 sized: reads 0x0000ff01 (io, 0x100 bytes), not restored",
      "09:04.0  BAR1 sized: reads 0xffe00004 (64-bit mem, 0x200000 bytes; BAR2 its upper half), not restored",
      "02:00.0  bus numbers cleared: primary 0x02 → 0x00, secondary 0x09 → 0x00, subordinate 0x09 → 0x00",
      "00:1e.0  bus numbers restored: subordinate 0x09 → 0x08",
      "01:03.0  bus numbers restored: subordinate 0x09 → 0x08",
      "01:03.0  bus numbers lowered: subordinate 0x08 → 0x05",
      "00:1e.0  bus numbers unchanged: primary 0x00, secondary 0x01, subordinate 0x08",
  };
  EXPECT_EQ(Texts(lines), expected);
}

// 0x0407 is bits 0, 1, 2 and 10. A bit without a name is shown by its number, so it is not lost
// from the text, and zero gives a dash instead of an empty string.
TEST(ConfigWrites, CommandBitNames) {
  EXPECT_EQ(CommandBits(0), "-");
  EXPECT_EQ(CommandBits(0x0407), "I/O Memory BusMaster IntDisable");
  EXPECT_EQ(CommandBits(0x8000), "bit15");
}

}  // namespace
}  // namespace ferro::sim
