// The tree's stamps: a node's stamp moves when the node or the stack on its PDO changes, and no
// other node's does, so that a reader that kept the stacks of unchanged stamps reads the tree as
// TreeStacks() does.
#include <map>

#include "kernel/iomgr.h"
#include "pnp_fixture.h"

namespace pnptest {
namespace {

class TreeStamps : public PnpFixture {
 protected:
  std::map<std::string, uint64_t> Stamps() {
    std::map<std::string, uint64_t> stamps;
    for (const kernel::pnp::NodeStamp& stamp : kernel::pnp::TreeStamps()) {
      stamps[kernel::pnp::StacksOfNodes({stamp.id}).at(0).description] = stamp.changed;
    }
    return stamps;
  }

  // The nodes whose stamps moved since `before`, those new and those gone.
  std::vector<std::string> Moved(const std::map<std::string, uint64_t>& before) {
    const auto now = Stamps();
    std::vector<std::string> moved;
    for (const auto& [name, changed] : now) {
      auto was = before.find(name);
      if (was == before.end()) moved.push_back("+" + name);
      else if (was->second != changed) moved.push_back(name);
    }
    for (const auto& [name, changed] : before) {
      if (!now.count(name)) moved.push_back("-" + name);
    }
    return moved;
  }

  // Every live node's stack read by id, in TreeStamps order, is TreeStacks' entry for it.
  void ExpectTheSameTreeAsTreeStacks() {
    const auto stacks = kernel::pnp::TreeStacks();
    const auto stamps = kernel::pnp::TreeStamps();
    ASSERT_EQ(stamps.size(), stacks.size());
    std::vector<kernel::pnp::NodeId> ids;
    for (const kernel::pnp::NodeStamp& stamp : stamps) ids.push_back(stamp.id);
    const auto by_id = kernel::pnp::StacksOfNodes(ids);
    ASSERT_EQ(by_id.size(), stacks.size());
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      const kernel::pnp::NodeStack& one = by_id[i];
      EXPECT_EQ(one.description, stacks[i].description);
      ASSERT_EQ(one.stack.size(), stacks[i].stack.size()) << one.description;
      for (std::size_t level = 0; level < one.stack.size(); ++level) {
        EXPECT_EQ(one.stack[level].device, stacks[i].stack[level].device);
        EXPECT_EQ(one.stack[level].driver, stacks[i].stack[level].driver);
      }
    }
  }
};

TEST_F(TreeStamps, MoveForTheNodeThatChangedAndNoOther) {
  BridgeWithChild tree;
  TestDevice last, card;
  last.name = "last";
  card.name = "card";
  tree.bridge.children = {&tree.inner, &card};
  card.present = false;
  root_.children = {&tree.bridge, &last};
  Boot();
  ExpectTheSameTreeAsTreeStacks();
  PDEVICE_OBJECT extra = nullptr;
  ASSERT_EQ(IoCreateDevice(drivers_.function, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &extra), STATUS_SUCCESS);
  extra->Flags &= ~DO_DEVICE_INITIALIZING;

  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> moved;
  };
  const Case cases[] = {
      {"nothing", [] {}, {}},
      {"a device attached to a stack in the middle",
       [&] { ASSERT_NE(IoAttachDeviceToDeviceStack(extra, tree.inner.pdo), nullptr); }, {"inner"}},
      {"the device detached again", [&] { IoDetachDevice(kernel::AttachedTo(extra)); }, {"inner"}},
      {"a device of no stack deleted", [&] { IoDeleteDevice(extra); }, {}},
      {"a card added behind the bridge",
       [&] {
         card.present = true;
         kernel::pnp::InvalidateRelations(NodeOf(tree.bridge));
         kernel::pnp::WaitIdle();
       },
       {"bridge", "+card"}},
      {"the first card gone",
       [&] {
         tree.inner.present = false;
         kernel::pnp::InvalidateRelations(NodeOf(tree.bridge));
         kernel::pnp::WaitIdle();
       },
       {"bridge", "-inner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Stamps();
    c.change();
    EXPECT_EQ(Moved(before), c.moved);
    ExpectTheSameTreeAsTreeStacks();
  }
}

TEST_F(TreeStamps, AreNeverGivenTwiceEvenOnTheNextMachine) {
  Boot();
  const auto first = kernel::pnp::TreeStamps();
  ASSERT_FALSE(first.empty());
  TearDown();
  SetUp();
  Boot();
  const auto second = kernel::pnp::TreeStamps();
  ASSERT_FALSE(second.empty());
  // The root is node 1 again, but its stamp is a new one.
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_GT(second[0].changed, first.back().changed);
}

}  // namespace
}  // namespace pnptest
