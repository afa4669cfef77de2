// What follows a start, failed or not, and the PnP manager's own failures: REMOVE_DEVICE after a
// failed start (the node keeps its problem code), a failed requirements query, a root that cannot be built, a REMOVE_DEVICE short of IRPs.
#include "kernel/bugcheck.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using kernel::pnp::NodeState;
namespace problem = kernel::pnp::problem;

bool Live(PDEVICE_OBJECT device) {
  const auto live = kernel::LiveDevices();
  return std::find(live.begin(), live.end(), device) != live.end();
}

// The first start and a restart after a rebalance: a failed START_DEVICE is followed by
// REMOVE_DEVICE, the function driver's object is gone, the node keeps problem 10.
TEST_F(PnpFixture, FailedStartIsFollowedByRemoveAndKeepsItsProblem) {
  for (const bool in_rebalance : {false, true}) {
    SCOPED_TRACE(in_rebalance ? "rebalance" : "first start");
    TearDown();
    SetUp();
    TestDevice card;
    card.name = "card";
    card.fail_start = !in_rebalance;
    root_.children = {&card};
    Boot();
    const auto node = NodeOf(card);
    const std::size_t from = kernel::pnp::Requests().size();
    if (in_rebalance) {
      card.fail_start = true;
      kernel::pnp::QueryStopAndRestart(node);
    }
    const auto minors = MinorsTo("card", in_rebalance ? from : 0);
    const auto start = std::find(minors.begin(), minors.end(), IRP_MN_START_DEVICE);
    ASSERT_NE(start, minors.end());
    ASSERT_NE(start + 1, minors.end());
    EXPECT_EQ(*(start + 1), IRP_MN_REMOVE_DEVICE);
    const auto info = kernel::pnp::Node(node);
    EXPECT_EQ(info->problem, problem::FailedStart);
    EXPECT_NE(info->state, NodeState::Started);
    // Only the PDO is left of the stack: the bus still reports it.
    EXPECT_TRUE(Live(card.pdo));
    EXPECT_EQ(card.pdo->AttachedDevice, nullptr);
  }
}

TEST_F(PnpFixture, FailedRequirementsQueryLeavesTheDeviceNotStarted) {
  TestDevice card;
  card.name = "card";
  card.fail_requirements = true;
  card.needs = {PortNeed(0x10, 0x10)};
  root_.children = {&card};
  Boot();
  const auto minors = MinorsTo("card");
  EXPECT_EQ(std::count(minors.begin(), minors.end(), IRP_MN_START_DEVICE), 0);
  const auto info = kernel::pnp::Node(NodeOf(card));
  EXPECT_EQ(info->state, NodeState::Added);
  EXPECT_EQ(info->problem, problem::NormalConflict);
  EXPECT_EQ(info->status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(PnpFixture, RootThatCannotBeBuiltStopsTheBootClearly) {
  try {
    kernel::pnp::AddRootDevice(nullptr, "root");
    FAIL() << "booted without a root";
  } catch (const kernel::BugCheckException& stop) {
    EXPECT_EQ(stop.record().code, kernel::bugcode::PNP_DETECTED_FATAL_ERROR);
    EXPECT_EQ(stop.record().parameters[0], 0x2u);
    EXPECT_NE(stop.record().text.find("root bus's PDO"), std::string::npos);
  }
}

// Short of IRPs for its own REMOVE_DEVICE, the PnP manager asks again: the drivers get it once,
// nothing is blamed on them and nothing is reported.
TEST_F(PnpFixture, RemoveDeviceShortOfIrpsIsAskedForAgain) {
  TestDevice card;
  card.name = "card";
  root_.children = {&card};
  Boot();
  const auto node = NodeOf(card);
  const std::size_t problems = kernel::pnp::Problems().size();
  const std::size_t from = kernel::pnp::Requests().size();
  card.present = false;
  // The first fails the SURPRISE_REMOVAL's IRP, the next two the REMOVE_DEVICE's.
  kernel::FailNext(kernel::Fault::Irp, 3);
  EXPECT_EQ(kernel::pnp::Remove(node, kernel::pnp::RemovalKind::Surprise), STATUS_SUCCESS);
  kernel::pnp::WaitIdle();
  const auto minors = MinorsTo("card", from);
  EXPECT_EQ(std::count(minors.begin(), minors.end(), IRP_MN_REMOVE_DEVICE), 1);
  EXPECT_EQ(kernel::pnp::Node(node)->state, NodeState::Deleted);
  EXPECT_EQ(kernel::pnp::Problems().size(), problems);
  EXPECT_FALSE(kernel::LastBugCheck());
}

}  // namespace
}  // namespace pnptest
