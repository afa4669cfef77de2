// Classification and programming of a child at its first successful resource query, the fast
// back-to-back decision over its siblings, the failure paths, and the Latency Timer and Cache
// Line Size after a start: every configuration access as the function below saw it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_fixture.h"
#include "kernel/debugger.h"

namespace hotp_test {
namespace {

// "r04:2=0000", "w04:2=03ff": an access as the function saw it (reads show what they returned).
std::string Text(const ConfigAccess& access) {
  // Two hex digits per byte, so a two-byte zero prints as 0000 and a one-byte 2 as 02.
  const int digits = static_cast<int>(access.length) * 2;
  std::string text = Format("%c%02lx:%lu=%0*lx", access.write ? 'w' : 'r',
                            (unsigned long)access.offset, (unsigned long)access.length, digits,
                            (unsigned long)access.value);
  // A short or failed transfer shows its real byte count, as in "w0d:1=90(0)"; a complete one has
  // no suffix, which keeps the expected lists short.
  if (access.transferred != access.length) text += Format("(%lu)", (unsigned long)access.transferred);
  return text;
}

std::vector<std::string> Texts(const std::vector<ConfigAccess>& accesses) {
  std::vector<std::string> texts;
  for (const ConfigAccess& access : accesses) texts.push_back(Text(access));
  return texts;
}

// Only the accesses of one register.
std::vector<std::string> AccessesAt(StandInFunction& function, ULONG offset) {
  std::vector<std::string> texts;
  for (const ConfigAccess& access : function.accesses()) {
    // Compares the starting offset only: a two-byte access at 0x04 is not listed under 0x05.
    if (access.offset == offset) texts.push_back(Text(access));
  }
  return texts;
}

// The lines printed after a start begin with HotpPostProgramPCI, which does not contain this text,
// so the two groups stay apart.
constexpr const char* kLinePrefix = "HotpProgramPCI";

using ProgramTest = ChildFilterTest;

// The whole sequence for a hot-added adapter alone on its bus: the classification reads, the
// probe, the decision's Status read and the final value with the implemented bits 2 to 9.
struct SequenceCase {
  const char* name;
  uint16_t mask;          // the Command bits the adapter implements
  uint16_t status;
  uint16_t written;       // the final value written
  const char* decision;
};

// ChildFilterTest already brings testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second copy of that base.
class SequenceTest : public ChildFilterTest, public testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, HotAddedAdapterIsProbedThenProgrammedWithItsImplementedBits) {
  const SequenceCase& c = GetParam();
  SetLevels(4, 0);
  StandInFunction& adapter = AddFunction({.vendor = 0x10B7, .device = 0x9050, .command = 0,
                                          .command_mask = c.mask, .status = c.status, .slot = 3});
  Enumerate();
  QueryCaps(adapter);
  // Drops whatever enumeration and the capabilities query caused, because the list below is
  // compared whole and in order.
  adapter.accesses().clear();
  const std::size_t lines = kernel::Transcript().size();
  const Outcome outcome = Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS);

  // The Command read comes first because its decoding bits tell a boot device from a hot-added
  // one. The probe writes ones to bits 0 to 9, reads back which of them stick, and returns the
  // register to 0 before the decision, so decoding is on only for the length of the probe.
  const std::vector<std::string> expected = {
      "r04:2=0000", "r00:2=10b7", "r02:2=9050", "r0b:1=02", "r0a:1=00",
      "w04:2=03ff", Format("r04:2=%04x", c.mask), "w04:2=0000",
      Format("r06:2=%04x", c.status), Format("w04:2=%04x", c.written)};
  EXPECT_EQ(Texts(adapter.accesses()), expected);
  // The register keeps only implemented bits: for FewBitsCapable 0x0344 is written and 0x0344 &
  // 0x0147 = 0x0144 stays.
  EXPECT_EQ(adapter.Command(), c.written & c.mask);
  const ChildExtensionView& child = ChildOf(adapter);
  EXPECT_EQ(child.DeviceFlags, kHotAdded | kProgrammed);
  EXPECT_EQ(child.VendorId, 0x10B7);
  EXPECT_EQ(child.DeviceId, 0x9050);
  EXPECT_EQ(LinesOf(lines, kLinePrefix),
            (std::vector<std::string>{"HotpProgramPCI - VendorId 10b7, DeviceId 9050\n",
                                      "HotpProgramPCI - hot added device\n",
                                      std::string("HotpProgramPCI - ") + c.decision + "\n"}));
}

// The final value is the read-back mask cut to bits 2 to 9, with bit 9 then replaced by the
// decision. Mask 0x0147 & 0x03FC gives 0x0144; a capable adapter alone on its bus adds 0x0200,
// making 0x0344. DecodingOnly has nothing left after the cut, so 0x0000 is written.
INSTANTIATE_TEST_SUITE_P(
    CommandMasks, SequenceTest,
    testing::Values(SequenceCase{"AllTenBitsCapable", 0x03FF, kFastB2bCapable, 0x03FC, "enable fast b2b"},
                    SequenceCase{"AllTenBitsNotCapable", 0x03FF, 0x0000, 0x01FC, "disable fast b2b"},
                    // Bit 9 is decided and written even where the device does not keep it.
                    SequenceCase{"FewBitsCapable", 0x0147, kFastB2bCapable, 0x0344, "enable fast b2b"},
                    SequenceCase{"FewBitsNotCapable", 0x0147, 0x0000, 0x0144, "disable fast b2b"},
                    SequenceCase{"DecodingOnly", 0x0003, 0x0000, 0x0000, "disable fast b2b"}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// What kind of device it is decides whether the Command register is touched at all.
TEST_F(ProgramTest, ClassificationDecidesWhatIsWritten) {
  // Bridges of subclass 00 and 04 are recognised before the decoding bits count: the host bridge
  // with Command 0x0006 is not flagged kAtBoot, nor the PCI-to-PCI bridge with 0x0000 kHotAdded.
  // For other devices bit 0 or bit 1 means present at boot, while bit 2 alone does not. A
  // hot-added display adapter or other bridge is classified but not programmed.
  const struct {
    const char* name;
    uint8_t base, sub;
    uint16_t command;
    ULONG flags;
    const char* line;
    bool programmed;
  } cases[] = {
      {"PCI-to-PCI bridge, hot-added", 0x06, 0x04, 0x0000, kPciBridge, "PCI/PCI bridge", false},
      {"PCI-to-PCI bridge at boot", 0x06, 0x04, 0x0007, kPciBridge, "PCI/PCI bridge", false},
      {"host bridge", 0x06, 0x00, 0x0006, kHostBridge, "Host/PCI bridge", false},
      {"I/O decoding at boot", 0x02, 0x00, 0x0001, kAtBoot, "device present at boot", false},
      {"memory decoding at boot", 0x01, 0x00, 0x0002, kAtBoot, "device present at boot", false},
      {"display adapter at boot", 0x03, 0x00, 0x0003, kAtBoot, "device present at boot", false},
      {"Bus Master alone", 0x02, 0x00, 0x0004, kHotAdded | kProgrammed, "hot added device", true},
      {"hot-added display adapter", 0x03, 0x00, 0x0000, kHotAdded, "hot added device", false},
      {"hot-added other bridge", 0x06, 0x80, 0x0000, kHotAdded, "hot added device", false},
      {"hot-added storage adapter", 0x01, 0x06, 0x0000, kHotAdded | kProgrammed,
       "hot added device", true},
  };
  SetLevels(4, 0);
  // Functions from earlier rows stay on the bus, so each row takes a slot of its own. They are
  // also siblings of the later ones, which is why the fast back-to-back decision is not checked
  // here.
  ULONG slot = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lines = kernel::Transcript().size();
    StandInFunction& function = Classified({.vendor = 0x8086, .device = 0x0100,
                                            .base_class = c.base, .sub_class = c.sub,
                                            .command = c.command, .slot = slot++});
    const ChildExtensionView& child = ChildOf(function);
    EXPECT_EQ(child.DeviceFlags, c.flags);
    EXPECT_EQ(child.VendorId, 0x8086);
    EXPECT_EQ(child.DeviceId, 0x0100);
    const auto lines_seen = LinesOf(lines, kLinePrefix);
    // A programmed child prints its decision as well, so the count is a minimum and only the first
    // two lines are compared.
    ASSERT_GE(lines_seen.size(), 2u);
    // The ID is printed without leading zeros: 0x0100 appears as 100.
    EXPECT_EQ(lines_seen[0], "HotpProgramPCI - VendorId 8086, DeviceId 100\n");
    EXPECT_EQ(lines_seen[1], std::string("HotpProgramPCI - ") + c.line + "\n");
    bool wrote = false;
    for (const ConfigAccess& access : function.accesses()) wrote = wrote || access.write;
    EXPECT_EQ(wrote, c.programmed);
    if (!c.programmed) {
      // Even a probe that restored the old value would have shown up as a write above; this checks
      // that the register itself still holds its initial value.
      EXPECT_EQ(function.Command(), c.command);
    }
  }
}

// A sibling on the segment: its Status, its slot, and whether it is a PCI-to-PCI bridge.
struct Sibling {
  bool capable;
  // Giving a sibling kNewSlot makes it another function of the new device's own card.
  ULONG slot;
  bool bridge = false;
};

struct DecisionCase {
  const char* name;
  std::vector<Sibling> siblings;  // in list order, all ahead of the new device
  bool device_capable;
  const char* line;               // the decision's trace line
  bool bit9;                      // the new device's Fast Back-to-Back Enable
  std::vector<bool> status_read;  // which siblings' Status registers were read
  bool siblings_cleared;          // conflict: bit 9 taken from every sibling
};

// The walk looks at siblings in list order and stops at the first that is not capable, which
// disables the feature on the new device alone. If the counted siblings are all capable, the new
// device decides: capable means enable, not capable means a conflict, settled by taking bit 9 from
// them. With no sibling counted, the device's own Status decides by itself.
class FastB2bTest : public ChildFilterTest, public testing::WithParamInterface<DecisionCase> {};

// Differs from the slots 1 to 3 of the ordinary siblings, so only rows that name it share a card
// with the new device.
constexpr ULONG kNewSlot = 7;

TEST_P(FastB2bTest, DecisionOverTheSiblingsOnTheSegment) {
  const DecisionCase& c = GetParam();
  SetLevels(4, 0);
  std::vector<StandInFunction*> siblings;
  for (const Sibling& s : c.siblings) {
    // Boot devices with fast back-to-back in use, so that a conflict shows in their Command.
    FunctionConfig config{.base_class = static_cast<uint8_t>(s.bridge ? 0x06 : 0x02),
                          .sub_class = static_cast<uint8_t>(s.bridge ? 0x04 : 0x00),
                          .command = static_cast<uint16_t>(0x0207),
                          .status = static_cast<uint16_t>(s.capable ? kFastB2bCapable : 0),
                          .slot = s.slot};
    siblings.push_back(&AddFunction(config));
  }
  // Added last, so that the siblings stand ahead of it in the list the walk follows.
  StandInFunction& adapter = AddFunction(
      {.command = 0, .status = static_cast<uint16_t>(c.device_capable ? kFastB2bCapable : 0),
       .slot = kNewSlot});
  Enumerate();
  for (StandInFunction* sibling : siblings) {
    QueryCaps(*sibling);
    // Bridges get their resource query now so that they are already classified as bridges when the
    // walk meets them. Ordinary siblings are left without one, which shows that the decision
    // counts siblings that have not been classified yet.
    if (sibling->Read8(0x0B) == 0x06) Pnp(*sibling, IRP_MN_QUERY_RESOURCES);
    // From here on the log holds only what the new device's decision does to this sibling.
    sibling->accesses().clear();
  }
  QueryCaps(adapter);
  const std::size_t lines = kernel::Transcript().size();
  Pnp(adapter, IRP_MN_QUERY_RESOURCES);

  // The flags are the same in every row: disabling the feature or resolving a conflict still
  // counts as programmed.
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, kHotAdded | kProgrammed);
  EXPECT_EQ((adapter.Command() & kFastB2bEnable) != 0, c.bit9);
  const auto decision = LinesOf(lines, "HotpProgramPCI - ");
  ASSERT_FALSE(decision.empty());
  EXPECT_EQ(decision.back(), std::string("HotpProgramPCI - ") + c.line + "\n");
  ASSERT_EQ(c.status_read.size(), siblings.size());
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sibling " << i);
    EXPECT_EQ(!AccessesAt(*siblings[i], 0x06).empty(), c.status_read[i]);
    // Bridges and functions of the same card take no part, so they must keep their Command even
    // when a conflict is resolved.
    const bool counted = siblings[i]->Read8(0x0B) != 0x06 && c.siblings[i].slot != kNewSlot;
    if (c.siblings_cleared && counted) {
      // Only bit 9 goes: 0x0207 less 0x0200 is 0x0007, so decoding and Bus Master of a running
      // sibling are kept.
      EXPECT_EQ(AccessesAt(*siblings[i], 0x04),
                (std::vector<std::string>{"r04:2=0207", "w04:2=0007"}));
      EXPECT_EQ(siblings[i]->Command(), 0x0007);
    } else {
      // Without a conflict the sibling's Command is not even read.
      EXPECT_TRUE(AccessesAt(*siblings[i], 0x04).empty()) << "a sibling's Command was touched";
    }
  }
}

// In WalkStopsAtTheFirstNotCapable the device is not capable either, yet there is no conflict: the
// second sibling ends the walk, the third is not read, and the first keeps its bit 9. In
// SecondFunctionOfTheSameCardNeverCounted the not capable function shares slot 7, so the adapter
// is treated as alone and enabled. The status_read list needs one entry for each sibling.
INSTANTIATE_TEST_SUITE_P(
    Rows, FastB2bTest,
    testing::Values(
        DecisionCase{"AloneCapable", {}, true, "enable fast b2b", true, {}, false},
        DecisionCase{"AloneNotCapable", {}, false, "disable fast b2b", false, {}, false},
        DecisionCase{"AllCapable", {{true, 1}, {true, 2}}, true, "enable fast b2b", true,
                     {true, true}, false},
        DecisionCase{"ConflictClearsSiblingsFirst", {{true, 1}, {true, 2}}, false,
                     "fast b2b conflict resolved", false, {true, true}, true},
        DecisionCase{"FirstSiblingNotCapableStopsTheWalk", {{false, 1}, {true, 2}}, true,
                     "disable fast b2b", false, {true, false}, false},
        DecisionCase{"WalkStopsAtTheFirstNotCapable", {{true, 1}, {false, 2}, {true, 3}}, false,
                     "disable fast b2b", false, {true, true, false}, false},
        DecisionCase{"SecondFunctionOfTheSameCardNeverCounted", {{false, kNewSlot}}, true,
                     "enable fast b2b", true, {false}, false},
        DecisionCase{"SameCardOnlyAndNotCapable", {{true, kNewSlot}}, false, "disable fast b2b",
                     false, {false}, false},
        DecisionCase{"BridgesPassedOver", {{false, 1, true}, {true, 2}}, true, "enable fast b2b",
                     true, {false, true}, false},
        DecisionCase{"ConflictLeavesSameCardAndBridgesAlone",
                     {{true, kNewSlot}, {true, 1, true}, {true, 2}}, false,
                     "fast b2b conflict resolved", false, {false, false, true}, true}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// Every failure puts DeviceFlags back to 0, and the next successful resource query classifies
// the child again.
struct FailureCase {
  const char* name;
  // The fault hits the first access matching direction and offset, after letting `skip` matching
  // ones pass.
  AccessFault fault;
  bool on_sibling;
  uint16_t command_after;  // the new device's Command after the failure
  const char* line;        // the last line of HotpProgramPCI, or ""
  // Depends on the Command the failure left behind, since the next classification starts from that
  // register.
  ULONG flags_next;        // DeviceFlags after the next resource query
};

class ProgramFailureTest : public ChildFilterTest, public testing::WithParamInterface<FailureCase> {};

// Breaks one access of the sequence, checks that the child is back to unclassified with the
// expected Command, then sends a second resource query to show that the child can recover. The
// zero flags are what allow that second attempt, because a classified child is skipped.
TEST_P(ProgramFailureTest, LeavesTheChildUnclassifiedUntilTheNextResourceQuery) {
  const FailureCase& c = GetParam();
  SetLevels(4, 0);
  // A capable boot sibling and a new device that is not: a conflict, so that every access of
  // the decision happens.
  StandInFunction& sibling = AddFunction({.command = 0x0207, .status = kFastB2bCapable, .slot = 1});
  StandInFunction& adapter = AddFunction({.command = 0, .slot = 2});
  Enumerate();
  QueryCaps(sibling);
  QueryCaps(adapter);
  (c.on_sibling ? sibling : adapter).Fail(c.fault);

  const std::size_t lines = kernel::Transcript().size();
  const Outcome outcome = Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(outcome.status, STATUS_SUCCESS) << "the request is not failed";
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, 0u);
  EXPECT_EQ(adapter.Command(), c.command_after);
  const auto seen = LinesOf(lines, "HotpProgramPCI - ");
  // An empty expected line stands for a failure in the very first Command read, before the IDs are
  // printed.
  if (*c.line == '\0') {
    EXPECT_TRUE(seen.empty());
  } else {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::string("HotpProgramPCI - ") + c.line + "\n");
  }

  // The fault has passed: the next resource query classifies it again.
  adapter.accesses().clear();
  Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  // The first access to Command on the retry is the classification read, so it shows exactly what
  // the failed attempt left in the register.
  EXPECT_EQ(AccessesAt(adapter, 0x04).front(), Format("r04:2=%04x", c.command_after));
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, c.flags_next);
  if (c.flags_next == (kHotAdded | kProgrammed)) {
    // Bits 2 to 8 without bit 9, since the adapter is not capable.
    EXPECT_EQ(adapter.Command(), 0x01FC);
    // Holds whether the sibling lost bit 9 on the retry or, as with FinalWriteFails, already in
    // the first attempt.
    EXPECT_EQ(sibling.Command() & kFastB2bEnable, 0);
  }
}

// The skip counts follow the order of accesses at 0x04. For writes, 0 is the probe's 0x03FF, 1 the
// zero and 2 the final value; for reads, 0 is the classification and 1 the read-back.
// ZeroWriteFails leaves 0x03FF in the register, decoding bits included, hence kAtBoot on the
// retry. FinalWriteFails still prints the conflict as resolved, because the siblings are cleared
// before the new device's last write.
INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramFailureTest,
    testing::Values(
        FailureCase{"CommandReadFails", {.write = false, .offset = 0x04}, false, 0x0000, "",
                    kHotAdded | kProgrammed},
        FailureCase{"CommandReadShort", {.write = false, .offset = 0x04, .transferred = 1}, false,
                    0x0000, "", kHotAdded | kProgrammed},
        FailureCase{"ProbeWriteFails", {.write = true, .offset = 0x04}, false, 0x0000,
                    "hot added device", kHotAdded | kProgrammed},
        // Command is put back to 0 although the read-back failed.
        FailureCase{"ProbeReadBackFails", {.write = false, .offset = 0x04, .skip = 1}, false,
                    0x0000, "hot added device", kHotAdded | kProgrammed},
        // The device is left decoding, so the next classification takes it for a boot device.
        FailureCase{"ZeroWriteFails", {.write = true, .offset = 0x04, .skip = 1}, false, 0x03FF,
                    "hot added device", kAtBoot},
        FailureCase{"OwnStatusReadFails", {.write = false, .offset = 0x06}, false, 0x0000,
                    "hot added device", kHotAdded | kProgrammed},
        FailureCase{"SiblingStatusReadFails", {.write = false, .offset = 0x06}, true, 0x0000,
                    "hot added device", kHotAdded | kProgrammed},
        FailureCase{"SiblingCommandWriteFails", {.write = true, .offset = 0x04}, true, 0x0000,
                    "fast b2b conflict unresolved", kHotAdded | kProgrammed},
        FailureCase{"FinalWriteFails", {.write = true, .offset = 0x04, .skip = 2}, false, 0x0000,
                    "fast b2b conflict resolved", kHotAdded | kProgrammed}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Once classified, a child is never classified again.
TEST_F(ProgramTest, ClassifiedChildIsLeftAloneByLaterResourceQueries) {
  StandInFunction& adapter = Classified({.command = 0, .slot = 3});
  // Makes sure there is a finished classification to preserve; otherwise the empty log below would
  // prove little.
  ASSERT_EQ(ChildOf(adapter).DeviceFlags, kHotAdded | kProgrammed);
  adapter.accesses().clear();
  Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  // A new classification would begin with a Command read, so an empty log rules it out.
  EXPECT_TRUE(adapter.accesses().empty());
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, kHotAdded | kProgrammed);
}

// A failed resource query runs nothing.
TEST_F(ProgramTest, FailedResourceQueryClassifiesNothing) {
  StandInFunction& adapter = AddFunction({.command = 0, .slot = 3});
  Enumerate();
  // Makes the function below fail this one request; the filter sees the status only on completion
  // and must hand it on unchanged.
  adapter.status_of_minor[IRP_MN_QUERY_RESOURCES] = STATUS_INSUFFICIENT_RESOURCES;
  adapter.accesses().clear();
  const Outcome outcome = Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  EXPECT_EQ(outcome.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(adapter.accesses().empty());
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, 0u);
}

// A bus filter's extension met where a child's is expected transfers nothing: the read
// "succeeds" with the caller's buffer untouched.
TEST_F(ProgramTest, ConfigurationAccessThroughABusExtensionTransfersNothing) {
  SetLevels(4, 0);
  // Both devices are capable, so a normal Status read would end in "enable"; a disabled bit 9 can
  // then come only from the read that transferred nothing.
  StandInFunction& sibling = AddFunction({.command = 0x0207, .status = kFastB2bCapable, .slot = 1});
  StandInFunction& adapter = AddFunction({.command = 0, .status = kFastB2bCapable, .slot = 2});
  Enumerate();
  QueryCaps(sibling);
  QueryCaps(adapter);
  ChildOf(sibling).Signature = kBusSignature;
  const std::size_t lines = kernel::Transcript().size();
  Pnp(adapter, IRP_MN_QUERY_RESOURCES);
  // Put back before anything else looks at this extension as a child's.
  ChildOf(sibling).Signature = kChildSignature;

  EXPECT_TRUE(sibling.accesses().empty());
  // Exactly one line means one attempted access, the Status read; no Command access of the sibling
  // follows.
  EXPECT_EQ(LinesOf(lines, "HotpGetSetDeviceBusData"),
            std::vector<std::string>{"HotpGetSetDeviceBusData - we don't get/set bus data for Bus\n"});
  // Its Status read as 0: not capable, so the walk stopped there.
  EXPECT_EQ(adapter.Command() & kFastB2bEnable, 0);
  // A failed sibling read would have left the flags at 0; this one counts as a success, so
  // programming runs to its end.
  EXPECT_EQ(ChildOf(adapter).DeviceFlags, kHotAdded | kProgrammed);
}

// After a start: Latency Timer 0x90 and Cache Line Size 8, unless the child is a bridge or its
// base class says to leave it alone.
TEST_F(ProgramTest, StartWritesLatencyTimerAndCacheLineSize) {
  // The bridge check comes before the base class check, so 06/00 and 06/04 get the HOST/PCI line
  // while 06/80 falls through to the BaseClass 6 line. The "not classified" row is written all the
  // same, but prints zero IDs, because the extension's VendorId and DeviceId are filled in by
  // classification.
  const struct {
    const char* name;
    uint8_t base, sub;
    uint16_t command;
    bool classify;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  } cases[] = {
      {"present at boot", 0x02, 0x00, 0x0003, true, {"w0d:1=90", "w0c:1=08"},
       {"HotpPostProgramPCI - LatencyTimer(90) set for (VendorId 10b7, DeviceId 9050)\n",
        "HotpPostProgramPCI - CacheLineSize(8) set for (VendorId 10b7, DeviceId 9050)\n"}},
      {"hot-added and programmed", 0x02, 0x00, 0x0000, true, {"w0d:1=90", "w0c:1=08"},
       {"HotpPostProgramPCI - LatencyTimer(90) set for (VendorId 10b7, DeviceId 9050)\n",
        "HotpPostProgramPCI - CacheLineSize(8) set for (VendorId 10b7, DeviceId 9050)\n"}},
      {"not classified", 0x02, 0x00, 0x0000, false, {"w0d:1=90", "w0c:1=08"},
       {"HotpPostProgramPCI - LatencyTimer(90) set for (VendorId 0, DeviceId 0)\n",
        "HotpPostProgramPCI - CacheLineSize(8) set for (VendorId 0, DeviceId 0)\n"}},
      {"hot-added display adapter", 0x03, 0x00, 0x0000, true, {},
       {"HotpPostProgramPCI - Config space not modified for BaseClass 3\n"}},
      {"display adapter at boot", 0x03, 0x00, 0x0003, true, {},
       {"HotpPostProgramPCI - Config space not modified for BaseClass 3\n"}},
      {"other bridge", 0x06, 0x80, 0x0000, true, {},
       {"HotpPostProgramPCI - Config space not modified for BaseClass 6\n"}},
      {"PCI-to-PCI bridge", 0x06, 0x04, 0x0000, true, {},
       {"HotpPostProgramPCI - Config space not modified for HOST/PCI or PCI/PCI\n"}},
      {"host bridge", 0x06, 0x00, 0x0000, true, {},
       {"HotpPostProgramPCI - Config space not modified for HOST/PCI or PCI/PCI\n"}},
  };
  SetLevels(4, 0);
  ULONG slot = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFunction& function = AddFunction(
        {.base_class = c.base, .sub_class = c.sub, .command = c.command, .slot = slot++});
    // Repeated for each row so that the function just added gets its filter before requests are
    // sent to it.
    Enumerate();
    if (c.classify) Pnp(function, IRP_MN_QUERY_RESOURCES);
    // Classifying a hot-added child writes Command, which must not be mixed with the writes that
    // follow the start.
    function.accesses().clear();
    const std::size_t lines = kernel::Transcript().size();
    const Outcome outcome = Pnp(function, IRP_MN_START_DEVICE);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    std::vector<std::string> writes;
    // Reads are left out of the comparison, so the rows fix only what is changed and in which
    // order.
    for (const ConfigAccess& access : function.accesses()) {
      if (access.write) writes.push_back(Text(access));
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(LinesOf(lines, "HotpPostProgramPCI"), c.lines);
    if (!c.writes.empty()) {
      EXPECT_EQ(function.Read8(0x0D), 0x90);
      EXPECT_EQ(function.Read8(0x0C), 0x08);
    }
  }
}

// The Latency Timer goes first and its failure ends the sequence, so no Cache Line Size write is
// attempted. A failure of the second write leaves the first in place. Either way the start keeps
// the status from below.
TEST_F(ProgramTest, FailedWritesAfterAStartAreIgnored) {
  const struct {
    const char* name;
    AccessFault fault;
    std::vector<std::string> writes;
    std::size_t lines;
  } cases[] = {
      {"Latency Timer write fails", {.write = true, .offset = 0x0D}, {"w0d:1=90(0)"}, 0},
      {"Cache Line Size write fails", {.write = true, .offset = 0x0C}, {"w0d:1=90", "w0c:1=08(0)"}, 1},
  };
  // Unlike the other tests this one raises the break level too, because it counts the break points
  // passed.
  SetLevels(4, 4);
  ULONG slot = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInFunction& function = Classified({.command = 0x0003, .slot = slot++});
    function.Fail(c.fault);
    function.accesses().clear();
    const std::size_t lines = kernel::Transcript().size();
    const std::size_t breaks = kernel::Breaks().size();
    const Outcome outcome = Pnp(function, IRP_MN_START_DEVICE);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS) << "the start stands";
    std::vector<std::string> writes;
    for (const ConfigAccess& access : function.accesses()) {
      if (access.write) writes.push_back(Text(access));
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(LinesOf(lines, "HotpPostProgramPCI").size(), c.lines);
    // The Cache Line Size's break point is passed whether or not its line prints.
    std::size_t post_breaks = 0;
    for (std::size_t i = breaks; i < kernel::Breaks().size(); ++i) {
      // Other routines may pass break points during the same start, so only those of this routine
      // are counted.
      if (kernel::Breaks()[i].routine == "ferrofilt!HotpPostProgramPCI") ++post_breaks;
    }
    // A failed Latency Timer write ends the routine before its first break point, giving 0. A
    // failed Cache Line Size write gives 2 break points but one line, so the two counts differ on
    // purpose.
    EXPECT_EQ(post_breaks, c.lines == 0 ? 0u : 2u);
  }
}

// The writes belong to a start that succeeded below; a failing one goes back to the sender with
// its own status and without a single configuration access.
TEST_F(ProgramTest, FailedStartProgramsNothing) {
  StandInFunction& function = Classified({.command = 0x0003, .slot = 1});
  function.status_of_minor[IRP_MN_START_DEVICE] = STATUS_DEVICE_NOT_READY;
  function.accesses().clear();
  EXPECT_EQ(Pnp(function, IRP_MN_START_DEVICE).status, STATUS_DEVICE_NOT_READY);
  EXPECT_TRUE(function.accesses().empty());
}

}  // namespace
}  // namespace hotp_test
