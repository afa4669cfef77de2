// Pieces of the timeline's lines from hand-made records: whose an address is, the minor
// functions named in the drivers' trace lines, and the closing line's account of the pool.
#include <gtest/gtest.h>

#include "report/names.h"
#include "report/timeline_parts.h"
#include "report/timeline_places.h"
#include "report/tree_view.h"

namespace ferro::sim {
namespace {

// Steps as the player records them: each with what changed against the step before.
std::vector<StepRecord> StepsWith(const std::vector<std::vector<ObjectPlace>>& objects_by_step) {
  std::vector<StepRecord> steps;
  // Empty ahead of the first step, so step 0 lists each of its objects as placed and none as gone.
  std::vector<ObjectPlace> before;
  for (const std::vector<ObjectPlace>& objects : objects_by_step) {
    // The reference stays usable only until the next emplace_back, which may move the vector's
    // storage; each pass finishes with it before that.
    StepRecord& step = steps.emplace_back();
    // The size already counts the new step, so the first one gets index 0.
    step.index = static_cast<int>(steps.size()) - 1;
    step.objects = ObjectChangesBetween(before, objects);
    // Each step is compared with its direct predecessor. Without this line every step would be
    // compared with an empty tree, and no object would ever be recorded as gone.
    before = objects;
  }
  return steps;
}

// A status is written as 0x and eight lowercase hex digits, with a name appended only when there
// is one; 0xc0001234 stays a bare number with no trailing space.
TEST(StatusText, NamesEveryStatusThePlatformReturnsAndLeavesOthersBare) {
  struct Case {
    uint32_t status;
    std::string expected;
  };
  const Case cases[] = {
      {0x00000000, "0x00000000 STATUS_SUCCESS"},
      {0xc0000008, "0xc0000008 STATUS_INVALID_HANDLE"},
      {0xc0000017, "0xc0000017 STATUS_NO_MEMORY"},
      {0x80000011, "0x80000011 STATUS_DEVICE_BUSY"},
      {0xc00002d3, "0xc00002d3 STATUS_POWER_STATE_INVALID"},
      {0xc0001234, "0xc0001234"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusText(c.status), c.expected) << c.expected;
}

TEST(ObjectNames, NamesTheNodeOfEachKnownDeviceObjectOnly) {
  // Step 1 deleted 81001f50 (01:03.0): it is known in step 1 from the step before, and no longer
  // in step 2; 81000530 was reused by another node in step 2.
  const std::vector<StepRecord> steps = StepsWith({{{0x81000530, "PCI root bus"}, {0x81001f50, "01:03.0"}},
                                                   {{0x81000530, "PCI root bus"}},
                                                   {{0x81000530, "00:1e.0"}}});
  // The names have to come from the indexes and change lists set by StepsWith. In step 2, for
  // instance, 81000530 is listed as placed again under its new node and nothing is listed as gone.
  const ObjectNames names(steps);
  struct Case {
    int step;
    std::string text, expected;
  };
  // The node goes in parentheses right after the address, ahead of any punctuation, and the
  // address may be written with or without 0x. The step passed in decides which node an address
  // belongs to.
  const Case cases[] = {
      {0, "PDO 81001f50.", "PDO 81001f50 (01:03.0)."},
      {0, "DevObj 0x81001f50 IRP 0x7", "DevObj 0x81001f50 (01:03.0) IRP 0x7"},
      {1, "detached from adapter PDO 81001f50.", "detached from adapter PDO 81001f50 (01:03.0)."},
      {2, "PDO 81001f50.", "PDO 81001f50."},
      {2, "81000530 ferrofilt", "81000530 (00:1e.0) ferrofilt"},
      // Not a whole eight-digit word, or already named: left as it is.
      {0, "0x810005300 x81000530 81000530a", "0x810005300 x81000530 81000530a"},
      {0, "81001f50 (01:03.0) again", "81001f50 (01:03.0) again"},
      {0, "code 0x40000403", "code 0x40000403"},
  };
  for (const Case& c : cases) EXPECT_EQ(names.Annotate(c.text, c.step), c.expected) << c.text;
}

// An object is identified by its address, not by its node: 0x50 joins 0x30 in 01:00.0 and only
// 0x50 is new. An address that moves to another node counts as placed and not as gone.
TEST(ObjectChanges, AreTheObjectsPlacedOrGoneWhereverTheyAreInTheTree) {
  const std::vector<ObjectPlace> tree = {{0x10, "root"}, {0x20, "00:1e.0"}, {0x30, "01:00.0"}, {0x40, "01:01.0"}};
  struct Case {
    const char* what;
    std::vector<ObjectPlace> after;
    std::vector<uint32_t> placed, gone;
  };
  const Case cases[] = {
      {"nothing changed", tree, {}, {}},
      {"a stack in the middle", {tree[0], tree[1], {0x50, "01:00.0"}, tree[2], tree[3]}, {0x50}, {}},
      {"the first one gone", {tree[1], tree[2], tree[3]}, {}, {0x10}},
      {"the last one gone, one added after", {tree[0], tree[1], tree[2], {0x60, "01:02.0"}}, {0x60}, {0x40}},
      {"an object now in another node", {tree[0], tree[1], {0x30, "01:00.1"}, tree[3]}, {0x30}, {}},
      {"everything replaced", {{0x70, "root"}}, {0x70}, {0x10, 0x20, 0x30, 0x40}},
      {"every stack gone", {}, {}, {0x10, 0x20, 0x30, 0x40}},
  };
  for (const Case& c : cases) {
    const ObjectChanges changes = ObjectChangesBetween(tree, c.after);
    // Only addresses are compared here, and in order: placed follows the new tree, gone follows
    // the old one.
    std::vector<uint32_t> placed;
    for (const ObjectPlace& place : changes.placed) placed.push_back(place.object);
    EXPECT_EQ(placed, c.placed) << c.what;
    EXPECT_EQ(changes.gone, c.gone) << c.what;
  }
  // Against an empty tree all four objects count as placed, which is what the first step of a run
  // relies on.
  EXPECT_EQ(ObjectChangesBetween({}, tree).placed.size(), tree.size());
}

// The same number means different things by major function, so the rest of the line decides: minor
// 2 is IRP_MN_SET_POWER in the power line, while in PnP it is IRP_MN_REMOVE_DEVICE. The name goes
// directly after the number, and 0x7f must not be taken for 0x7.
TEST(NameMinorFunctions, NamesPnpAndPowerMinorsAndLeavesOtherNumbers) {
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {"HotpBusDispatchPnp: DevObj 0x81000ba0 IRP 0x7",
       "HotpBusDispatchPnp: DevObj 0x81000ba0 IRP 0x7 IRP_MN_QUERY_DEVICE_RELATIONS"},
      {"HotpChildDeviceDispatchPnp: DevObj 0x81000f50 (013000) IRP 0x13",
       "HotpChildDeviceDispatchPnp: DevObj 0x81000f50 (013000) IRP 0x13 IRP_MN_QUERY_ID"},
      {"HotpBusDispatchPower - DevObj 81000530 MinorFunction 2 (Type 1 State 4)",
       "HotpBusDispatchPower - DevObj 81000530 MinorFunction 2 IRP_MN_SET_POWER (Type 1 State 4)"},
      // A minor with no name, and numbers that are not minors.
      {"HotpBusDispatchPnp: DevObj 0x81000ba0 IRP 0x7f", "HotpBusDispatchPnp: DevObj 0x81000ba0 IRP 0x7f"},
      {"HotpProgramPCI - VendorId 10b7, DeviceId 9050", "HotpProgramPCI - VendorId 10b7, DeviceId 9050"},
      {"IRP 0x81000ba0 pending", "IRP 0x81000ba0 pending"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameMinorFunctions(c.line), c.expected) << c.line;
}

// Braced initialisers are evaluated left to right, so the exit word is chosen from bugchecks
// before the last entry moves it away. Moving that entry ahead of "exit" would test a moved-from
// value.
ReportJson ReportWith(ReportJson outstanding, ReportJson devices = ReportJson::array(),
                      ReportJson bugchecks = ReportJson::array()) {
  return {{"exit", bugchecks.empty() ? "ok" : "bugcheck"},
          {"devices", std::move(devices)},
          {"pool", {{"outstanding", std::move(outstanding)}}},
          {"bugchecks", std::move(bugchecks)}};
}

TEST(ClosingLine, TellsPoolHeldByLiveDevicesAndDriversFromPoolLeftBehind) {
  // Holders written as addresses count as live devices and the others as drivers. The report's
  // devices list is empty here, so the split comes from held_by alone. Two holders account for
  // both HpFM blocks.
  const ReportJson held = ReportJson::array(
      {{{"tag", "HpFM"}, {"count", 2}, {"bytes", 64}, {"held_by", {"81000530", "81001200"}}},
       {{"tag", "Samp"}, {"count", 1}, {"bytes", 40}, {"held_by", {"ferronote"}}}});
  EXPECT_EQ(timeline::ClosingLine(ReportWith(held)),
            "The run ended ok: no device with a problem, no bug check; pool held by live devices "
            "(HpFM 2 blocks) and by loaded drivers (Samp 1 block), none left behind.");

  // One holder accounts for one block, so of three blocks two are left behind; their share of the
  // 96 bytes is 96 / 3 * 2 = 64.
  const ReportJson leaked = ReportJson::array(
      {{{"tag", "HpFM"}, {"count", 3}, {"bytes", 96}, {"held_by", {"81000530"}}}});
  // A device without a "problem" key is not counted, which leaves 02:00.0 as the single one named.
  const ReportJson devices = ReportJson::array(
      {{{"name", "PCI root bus"}, {"stack", ReportJson::array()}},
       {{"name", "02:00.0"}, {"problem", 12}, {"stack", ReportJson::array()}}});
  const ReportJson bugchecks = ReportJson::array({{{"code", "0x000000c9"}}});
  EXPECT_EQ(timeline::ClosingLine(ReportWith(leaked, devices, bugchecks)),
            "The run ended in bug check 0x000000c9 DRIVER_VERIFIER_IOMANAGER_VIOLATION: 1 device with "
            "a problem (02:00.0 problem 12), 1 bug check; pool held by live devices (HpFM 1 block), "
            "pool left behind by nothing live: HpFM 2 blocks, 64 bytes.");

  EXPECT_EQ(timeline::ClosingLine(ReportWith(ReportJson::array())),
            "The run ended ok: no device with a problem, no bug check; no pool outstanding.");
}

}  // namespace
}  // namespace ferro::sim
