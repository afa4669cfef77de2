// A step's view of the tree, read again only where the kernel stamped a change, tells the same
// objects placed and gone and the same child filters as a reading of the whole tree would, step
// after step: cards in and out at the beginning, the middle and the end of a bus, a bridge card
// with nodes below it, a surprise removal, a node that stays with its drivers gone from its stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/pnp.h"
#include "machine/machine.h"
#include "report/filter_extension.h"
#include "report/tree_view.h"
#include "run/event_text.h"
#include "run/player.h"
#include "scenario/load.h"

namespace ferro::sim {
namespace {

constexpr const char* kSlots = R"(name: cards in and out of three slots
settings: {object_base: 0x41000000}
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
    - at: "1e.0"
      id: "8086:244e"
      class: "060400"
      command: 0x0007
      bridge: {primary: 0, secondary: 1, subordinate: 8}
  slots:
    - {number: 1, bus: 1, device: 1}
    - {number: 2, bus: 1, device: 2}
    - {number: 3, bus: 1, device: 3}
  hotplug_controller: true
install: {ferrofilt: true, ferronote: true}
cards:
  nic: {id: "10b7:9050", class: "020000", status: 0x0280, bars: [io 0x80, mem 0x1000]}
  bridged:
    id: "1011:0026"
    class: "060400"
    bridge:
      devices:
        - {at: "00.0", id: "10b7:9050", class: "020000", bars: [io 0x80, mem 0x80]}
        - {at: "01.0", id: "10b7:9050", class: "020000", bars: [io 0x80, mem 0x80]}
events:
  - boot
  - insert: {slot: 2, card: nic}
  - insert: {slot: 1, card: bridged}
  - insert: {slot: 3, card: nic}
  - remove: {slot: 2}
  - surprise_remove: {slot: 1}
  - insert: {slot: 2, card: bridged}
  - alert_device: remove
  - remove: {slot: 3}
  - remove: {slot: 2}
)";

// The whole tree read afresh, as the step's capture read it before it kept what had not changed.
struct Whole {
  std::vector<ObjectPlace> objects;
  std::vector<ChildFilterView> filters;
};
Whole ReadWhole() {
  Whole whole;
  for (const kernel::pnp::NodeStack& node : kernel::pnp::TreeStacks()) {
    for (const kernel::pnp::StackLevel& level : node.stack) {
      whole.objects.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(level.device)), node.description});
      if (level.driver != "ferrofilt") continue;
      if (auto filter = ChildFilterViewOf(level.device, node.description)) whole.filters.push_back(*filter);
    }
  }
  return whole;
}

std::vector<std::string> Placed(const ObjectChanges& changes) {
  std::vector<std::string> placed;
  for (const ObjectPlace& place : changes.placed) placed.push_back(std::to_string(place.object) + " " + place.node);
  return placed;
}

TEST(TreeView, ReadWhereItChangedTellsWhatAWholeReadingTells) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(kSlots, "slots.yaml");
  ASSERT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  SimMachine machine(*loaded.scenario);
  Player player(*loaded.scenario, machine, false);
  TreeView view;
  Whole whole;
  for (const scenario::Event& event : loaded.scenario->events) {
    SCOPED_TRACE(EventText(event));
    ASSERT_EQ(player.PlayUnrecorded(event), "");
    const TreeStep step = TreeSince(view);
    const Whole now = ReadWhole();
    const ObjectChanges expected = ObjectChangesBetween(whole.objects, now.objects);
    EXPECT_FALSE(expected.placed.empty() && expected.gone.empty());  // every event here changes the tree
    EXPECT_EQ(Placed(step.objects), Placed(expected));
    EXPECT_EQ(step.objects.gone, expected.gone);
    const std::vector<ChildFilterView> filters = ChildFilters(step.tree);
    ASSERT_EQ(filters.size(), now.filters.size());
    for (std::size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(filters[i].object, now.filters[i].object);
      EXPECT_EQ(filters[i].device, now.filters[i].device);
      EXPECT_EQ(filters[i].device_flags, now.filters[i].device_flags);
    }
    // Read again with nothing changed: nothing placed, nothing gone, every stack shared.
    const TreeStep again = TreeSince(step.tree);
    EXPECT_TRUE(again.objects.placed.empty());
    EXPECT_TRUE(again.objects.gone.empty());
    ASSERT_EQ(again.tree.nodes.size(), step.tree.nodes.size());
    for (std::size_t i = 0; i < again.tree.nodes.size(); ++i) {
      EXPECT_EQ(again.tree.nodes[i].stack, step.tree.nodes[i].stack);
    }
    view = step.tree;
    whole = now;
  }
}

}  // namespace
}  // namespace ferro::sim
