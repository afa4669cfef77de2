// The PnP manager driving the test drivers: the road of a new node, requirement filtering,
// assignment within parents, removal, rebalance, invalidation and notifications.
#include <cstring>

#include "kernel/bugcheck.h"
#include "kernel/iomgr.h"
#include "kernel/pool.h"
#include "pnp_fixture.h"

namespace pnptest {
namespace {

using kernel::pnp::NodeState;

// The card has no children and a name that matches neither the "filtered" nor the "raw"
// installation, so it gets the plain function driver. The whole list is compared at once, so an
// extra, absent or swapped request fails the test.
TEST_F(PnpFixture, NewNodeSeesRequestsInTheRoadOrder) {
  TestDevice card;
  card.name = "card";
  // The need is 0x100 ports aligned to 0x100. It gives the resource steps of the road something to
  // query, filter and assign.
  card.needs = {PortNeed(0x100, 0x100)};
  root_.children = {&card};
  Boot();
  // Capabilities are asked twice, before the resource questions and again after START_DEVICE.
  // Device state and relations come last because they are put to a device that has started.
  const std::vector<int> expected = {IRP_MN_QUERY_CAPABILITIES,          IRP_MN_QUERY_RESOURCES,
                                     IRP_MN_QUERY_RESOURCE_REQUIREMENTS, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                     IRP_MN_START_DEVICE,                IRP_MN_QUERY_CAPABILITIES,
                                     IRP_MN_QUERY_PNP_DEVICE_STATE,      IRP_MN_QUERY_DEVICE_RELATIONS};
  EXPECT_EQ(MinorsTo("card"), expected);
  // The child is reported in the root's BusRelations before any request reaches it.
  const auto all = RequestsSince();
  const auto first_card = std::find_if(all.begin(), all.end(), [](auto& r) { return r.first == "card"; });
  // Guards the std::prev calls below, as there is no element before the first one.
  ASSERT_NE(first_card, all.begin());
  EXPECT_EQ(std::prev(first_card)->first, "root");
  EXPECT_EQ(std::prev(first_card)->second, IRP_MN_QUERY_DEVICE_RELATIONS);

  const auto node = kernel::pnp::Node(NodeOf(card));
  EXPECT_EQ(node->state, NodeState::Started);
  // The stack is listed from the bottom up: the bus driver's PDO at index 0, and the function
  // driver's FDO above it.
  ASSERT_EQ(node->stack.size(), 2u);
  EXPECT_EQ(node->stack[0].role, kernel::pnp::Role::Pdo);
  EXPECT_EQ(node->stack[1].role, kernel::pnp::Role::Fdo);
  EXPECT_TRUE(kernel::pnp::Node(root_id_)->is_bus);
  EXPECT_FALSE(node->is_bus);
  // Every request was preset to STATUS_NOT_SUPPORTED: those nobody handled come back with it.
  for (const auto& r : kernel::pnp::Requests()) {
    // The device state query serves as the sample here: its preset status must come through the
    // whole stack unchanged.
    if (r.minor == IRP_MN_QUERY_PNP_DEVICE_STATE) {
      EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    }
  }
}

// The order of each node's first request shows the walk. Depth first gives root, bridge, inner,
// last, while a walk level by level would reach "last" before "inner".
TEST_F(PnpFixture, ChildrenAreBroughtUpDepthFirstInListOrder) {
  BridgeWithChild tree;
  TestDevice& bridge = tree.bridge;
  TestDevice last;
  last.name = "last";
  root_.children = {&bridge, &last};
  Boot();
  std::vector<std::string> first_seen;
  for (const auto& [name, minor] : RequestsSince()) {
    // A name is added only the first time it turns up, so the list keeps the order of first
    // requests although each node receives several. A set would lose that order.
    if (std::find(first_seen.begin(), first_seen.end(), name) == first_seen.end()) first_seen.push_back(name);
  }
  EXPECT_EQ(first_seen, (std::vector<std::string>{"root", "bridge", "inner", "last"}));
}

// The name's "filtered" prefix selects the installation that puts the filter driver above the
// function driver. The test follows the list the filter substitutes to the resources the card is
// started with, then looks for pool blocks left behind.
TEST_F(PnpFixture, FilterReplacingTheListIsHonouredAndNothingLeaks) {
  TestDevice card;
  card.name = "filtered card";
  card.needs = {PortNeed(0x100, 0x100)};
  root_.children = {&card};
  Boot();
  ASSERT_EQ(Filtered().installed.size(), 1u);
  ASSERT_EQ(card.started_with.size(), 1u);
  // The card asked for 0x100 ports and is started with 0x200, so the assignment worked from the
  // filter's list and not from the one the function driver returned.
  EXPECT_EQ(card.started_with[0].u.Port.Length, 0x200u);  // the replacement's doubled length
  const auto records = kernel::pnp::FilteredRequirements();
  // Other nodes may have records too, so the card's is found by its node id.
  const auto card_record = std::find_if(records.begin(), records.end(),
                                        [&](const auto& r) { return r.node == NodeOf(card); });
  ASSERT_NE(card_record, records.end());
  EXPECT_NE(card_record->before, card_record->after);
  // The manager freed the list it ended with and the resource lists of the start; the filter
  // freed the one it replaced (a double free would have been a bug check).
  for (const auto& usage : kernel::OutstandingPool()) {
    // A pool tag is four characters, so the trailing space in "PnP " is part of the comparison.
    // Without it the check would never match and would pass whatever was left.
    EXPECT_NE(kernel::TagText(usage.tag), "PnP ") << usage.count << " blocks left";
  }
}

// Siblings are placed one after another at the lowest free address that suits their alignment: a
// at 0x1000, b at 0x1100. The next free port is then 0x1200, which the bridge's 0x1000 alignment
// rounds up to 0x2000.
TEST_F(PnpFixture, AssignmentRespectsSiblingsAndBridgeWindows) {
  TestDevice a;
  a.name = "a";
  a.needs = {PortNeed(0x100, 0x100)};
  TestDevice b;
  b.name = "b";
  b.needs = {PortNeed(0x100, 0x100)};
  TestDevice behind;
  behind.name = "behind";
  behind.needs = {PortNeed(0x10, 0x10)};
  TestDevice bridge;
  bridge.name = "bridge";
  bridge.is_bus = true;
  bridge.children = {&behind};
  bridge.needs = {PortNeed(0x1000, 0x1000)};
  // Marks the bridge's range as a window handed on to its children. The flag is set on the element
  // already in needs, so this has to follow the assignment above.
  bridge.needs[0].Flags |= CM_RESOURCE_PORT_WINDOW_DECODE;
  root_.children = {&a, &b, &bridge};
  Boot();
  ASSERT_EQ(a.started_with.size(), 1u);
  ASSERT_EQ(b.started_with.size(), 1u);
  EXPECT_EQ(a.started_with[0].u.Port.Start.QuadPart, 0x1000);
  EXPECT_EQ(b.started_with[0].u.Port.Start.QuadPart, 0x1100);
  EXPECT_EQ(bridge.started_with[0].u.Port.Start.QuadPart, 0x2000);
  ASSERT_EQ(behind.started_with.size(), 1u);
  // The child starts at the very address the bridge holds. A parent's window is the space its
  // children are placed in, not a conflict with them.
  EXPECT_EQ(behind.started_with[0].u.Port.Start.QuadPart, 0x2000);  // inside the bridge's window
}

// Two ways of not starting: "big" finds no room and never gets START_DEVICE, while "broken" gets
// it and fails. The failure of the first does not keep its sibling from being tried.
TEST_F(PnpFixture, DeviceWhoseResourcesDoNotFitIsNotStarted) {
  TestDevice big;
  big.name = "big";
  // 0x20000 ports are twice the 0x10000 that x86 port addresses can reach, so no placement can
  // succeed.
  big.needs = {PortNeed(0x20000, 0x1000)};
  TestDevice broken;
  broken.name = "broken";
  broken.fail_start = true;
  root_.children = {&big, &broken};
  Boot();
  const auto node = kernel::pnp::Node(NodeOf(big));
  // The node stays in Added: its drivers are on the stack, but the start was never attempted.
  EXPECT_EQ(node->state, NodeState::Added);
  EXPECT_EQ(node->problem, kernel::pnp::problem::NormalConflict);
  EXPECT_EQ(big.starts, 0);
  // Filtering is the last request the card sees, since the conflict is found when the filtered
  // list is assigned, before any start is sent.
  EXPECT_TRUE(MinorsTo("big").back() == IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
  EXPECT_EQ(kernel::pnp::Node(NodeOf(broken))->problem, kernel::pnp::problem::FailedStart);
  const auto problems = kernel::pnp::Problems();
  EXPECT_EQ(problems.size(), 2u);
}

// Queries run from the leaves up, and no REMOVE_DEVICE goes out until the whole subtree has
// agreed. One refusal therefore leaves every device running.
TEST_F(PnpFixture, OrderlyRemovalGoesChildrenFirstAndRefusalCancels) {
  BridgeWithChild tree;
  TestDevice& inner = tree.inner;
  TestDevice& bridge = tree.bridge;
  root_.children = {&bridge};
  Boot();

  inner.refuse_query_remove = true;
  // The request log only grows, so its size before a step marks where that step's requests begin.
  // Take the mark anew before each step.
  std::size_t mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::Remove(NodeOf(bridge), kernel::pnp::RemovalKind::Orderly), STATUS_DEVICE_BUSY);
  // The device that refused is sent the cancel too. The bridge was not yet asked when inner
  // refused, so it gets neither a query nor a cancel.
  EXPECT_EQ(RequestsSince(mark), (std::vector<std::pair<std::string, int>>{
                                     {"inner", IRP_MN_QUERY_REMOVE_DEVICE},
                                     {"inner", IRP_MN_CANCEL_REMOVE_DEVICE}}));
  EXPECT_EQ(kernel::pnp::Node(NodeOf(bridge))->state, NodeState::Started);

  inner.refuse_query_remove = false;
  mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::Remove(NodeOf(bridge), kernel::pnp::RemovalKind::Orderly), STATUS_SUCCESS);
  EXPECT_EQ(RequestsSince(mark), (std::vector<std::pair<std::string, int>>{
                                     {"inner", IRP_MN_QUERY_REMOVE_DEVICE},
                                     {"bridge", IRP_MN_QUERY_REMOVE_DEVICE},
                                     {"inner", IRP_MN_REMOVE_DEVICE},
                                     {"bridge", IRP_MN_REMOVE_DEVICE}}));
  // Still reported by its bus: held, not restarted by the next enumeration.
  EXPECT_EQ(kernel::pnp::Node(NodeOf(bridge))->state, NodeState::Removed);
  // The bus still lists the bridge, so this enumeration finds a removed node whose device is
  // present. It must leave the node as it is, and the start count stays at 1.
  kernel::pnp::InvalidateRelations(root_id_);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(kernel::pnp::Node(NodeOf(bridge))->state, NodeState::Removed);
  EXPECT_EQ(bridge.starts, 1);
}

// The devices are already gone, so nothing is queried and nothing can refuse. The whole subtree
// hears SURPRISE_REMOVAL, children first, before the first REMOVE_DEVICE. No file is open on
// either stack, so the removals follow without waiting.
TEST_F(PnpFixture, CardGoneFromItsBusIsSurpriseRemovedAndDeleted) {
  BridgeWithChild tree;
  TestDevice& inner = tree.inner;
  TestDevice& bridge = tree.bridge;
  root_.children = {&bridge};
  Boot();
  const auto bridge_node = NodeOf(bridge);
  bridge.present = inner.present = false;
  const std::size_t mark = kernel::pnp::Requests().size();
  // Only the root is enumerated again. The bridge is missing from its answer, and inner goes with
  // its parent without the bridge being asked for relations.
  kernel::pnp::InvalidateRelations(root_id_);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(RequestsSince(mark), (std::vector<std::pair<std::string, int>>{
                                     {"root", IRP_MN_QUERY_DEVICE_RELATIONS},
                                     {"inner", IRP_MN_SURPRISE_REMOVAL},
                                     {"bridge", IRP_MN_SURPRISE_REMOVAL},
                                     {"inner", IRP_MN_REMOVE_DEVICE},
                                     {"bridge", IRP_MN_REMOVE_DEVICE}}));
  // The node id can still be looked up after deletion, although the root no longer lists the node
  // as a child.
  EXPECT_EQ(kernel::pnp::Node(bridge_node)->state, NodeState::Deleted);
  EXPECT_TRUE(kernel::pnp::Node(root_id_)->children.empty());
}

// A refused stop is cancelled and the card keeps running. An accepted one stops the card, takes
// its requirements afresh, and starts it again.
TEST_F(PnpFixture, RebalanceStopsAndRestartsOrCancelsOnRefusal) {
  TestDevice card;
  card.name = "card";
  card.needs = {PortNeed(0x100, 0x100)};
  root_.children = {&card};
  Boot();
  card.refuse_query_stop = true;
  std::size_t mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::QueryStopAndRestart(NodeOf(card)), STATUS_DEVICE_BUSY);
  EXPECT_EQ(MinorsTo("card", mark), (std::vector<int>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE}));

  card.refuse_query_stop = false;
  mark = kernel::pnp::Requests().size();
  EXPECT_EQ(kernel::pnp::QueryStopAndRestart(NodeOf(card)), STATUS_SUCCESS);
  // The restart is shorter than the first bring-up: QUERY_RESOURCES, the device state and the
  // relations are not asked again. The requirements are, so a device whose needs have changed is
  // placed by the new ones.
  EXPECT_EQ(MinorsTo("card", mark),
            (std::vector<int>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_QUERY_RESOURCE_REQUIREMENTS,
                              IRP_MN_FILTER_RESOURCE_REQUIREMENTS, IRP_MN_START_DEVICE,
                              IRP_MN_QUERY_CAPABILITIES}));
  EXPECT_EQ(card.starts, 2);
  EXPECT_EQ(kernel::pnp::Node(NodeOf(card))->state, NodeState::Started);
}

// A completion routine that asks for a new enumeration: the request is queued, not run inside
// the request that is completing.
NTSTATUS NTAPI InvalidateFromCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  // The context carries the root's PDO, the device whose relations are to be read again.
  IoInvalidateDeviceRelations(static_cast<PDEVICE_OBJECT>(context), BusRelations);
  // A completion routine that lets completion go on must pass the pending mark up to the next
  // stack location, or the caller above would not learn that the request was pended.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// The request goes straight to the drivers with IofCallDriver. The PnP manager's log therefore
// does not show it, and the one entry expected after the mark is the enumeration the completion
// routine asked for.
TEST_F(PnpFixture, InvalidationFromACompletionRoutineIsQueued) {
  TestDevice card;
  card.name = "card";
  root_.children = {&card};
  Boot();
  // Send a request of our own whose completion routine invalidates the root bus.
  const std::size_t mark = kernel::pnp::Requests().size();
  // One location more than the stack needs, for the sender itself. IoSetNextIrpStackLocation steps
  // into it, and the next location is then the top driver's.
  PIRP irp = IoAllocateIrp(IoGetAttachedDevice(root_.pdo)->StackSize + 1, FALSE);
  // PnP requests must start out as STATUS_NOT_SUPPORTED, so that a request no driver handles comes
  // back with that status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
  IoSetCompletionRoutine(irp, InvalidateFromCompletion, root_.pdo, TRUE, TRUE, TRUE);
  IofCallDriver(IoGetAttachedDevice(root_.pdo), irp);
  IoFreeIrp(irp);
  kernel::pnp::WaitIdle();
  EXPECT_EQ(RequestsSince(mark), (std::vector<std::pair<std::string, int>>{{"root", IRP_MN_QUERY_DEVICE_RELATIONS}}));
  // The PnP thread sent it, not the thread whose completion routine asked for it.
  EXPECT_NE(root_.enumerated_on, std::this_thread::get_id()) << "the enumeration ran inside the completion";
}

// Covers the copy made at the time of the report, delivery by device stack, and the refusal of bad
// sizes and of a device that is no PDO.
TEST_F(PnpFixture, TargetDeviceChangeIsCopiedAndDeliveredToRegistrationsOnTheStack) {
  TestDevice card;
  card.name = "card";
  TestDevice other;
  other.name = "other";
  root_.children = {&card, &other};
  Boot();
  std::vector<std::vector<uint8_t>> received, received_other;
  const auto fdo = kernel::pnp::Node(NodeOf(card))->stack.back().device;
  // Registered on the top device of the stack while the report names the PDO at its bottom: a
  // registration belongs to the whole stack, not to one device object.
  kernel::pnp::RegisterTargetDeviceNotification(
      fdo, [&](std::span<const uint8_t> r) { received.emplace_back(r.begin(), r.end()); });
  kernel::pnp::RegisterTargetDeviceNotification(
      other.pdo, [&](std::span<const uint8_t> r) { received_other.emplace_back(r.begin(), r.end()); });

  uint8_t buffer[40] = {};
  auto* record = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(buffer);
  record->Version = 1;
  record->Size = sizeof buffer;
  record->NameBufferOffset = -1;
  // With 4-byte pointers the fixed fields end at byte 28: 4 for version and size, 16 for the
  // event, 4 each for the file object and the name offset. The marker is thus the first byte of
  // the custom data.
  buffer[28] = 0x33;
  EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(card.pdo, record, nullptr, nullptr), STATUS_SUCCESS);
  buffer[28] = 0x44;  // the driver rewrites its record at once
  kernel::pnp::WaitIdle();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].size(), 40u);
  // 0x33 is what the buffer held at the time of the call. 0x44 here would mean that the record was
  // read only on delivery.
  EXPECT_EQ(received[0][28], 0x33);
  EXPECT_TRUE(received_other.empty());

  // 27 is one byte short of the fixed fields. 0x2000 claims far more than the 40 bytes behind the
  // pointer, so it has to be refused before anything is copied.
  struct { uint16_t size; } bad[] = {{0}, {27}, {0x2000}};
  for (auto [size] : bad) {
    // The size stays at 0x2000 after the loop. The bug check at the end of the test therefore also
    // shows that the device is checked before the record's size.
    record->Size = size;
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(card.pdo, record, nullptr, nullptr), STATUS_INVALID_PARAMETER)
        << size;
  }
  kernel::pnp::WaitIdle();
  EXPECT_EQ(received.size(), 1u);
  // The log keeps refused reports as well: one delivered and three refused make four.
  EXPECT_EQ(kernel::pnp::Notifications().size(), 4u);

  // A device that is no PDO is a bug check, as on the platform.
  EXPECT_THROW(IoReportTargetDeviceChangeAsynchronous(fdo, record, nullptr, nullptr), kernel::BugCheckException);
}

// A newcomer is placed around what its siblings hold at the time it comes, after the siblings
// left, stopped or moved, and inside its parent's windows as they are now. The root holds "a"
// (0x1000), "b" (0x1100) and a bridge with a 0x1000 window (0x2000) with "behind" in it; "c" on
// the root and "late" behind the bridge come after the change.
struct Newcomer {
  // Also becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // A plain function pointer: a lambda given here cannot capture anything and gets all it works on
  // through its parameters.
  void (*change)(TestDevice& a, TestDevice& bridge, kernel::pnp::NodeId a_node,
                 kernel::pnp::NodeId bridge_node);
  bool behind_bridge;  // the newcomer is "late", else "c"
  // The port address the newcomer must be started at.
  LONGLONG start;
};

// Adds a parameter to the fixture in a class of its own, so the plain tests on PnpFixture run once
// and are not affected.
class NewcomerPlacement : public PnpFixture, public ::testing::WithParamInterface<Newcomer> {};

// Boots with both newcomers absent, applies the case's change, then lets one newcomer appear and
// checks where it lands.
TEST_P(NewcomerPlacement, GoesAroundWhatItsSiblingsHoldNow) {
  TestDevice a, b, c, behind, late, bridge;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  a.needs = b.needs = c.needs = {PortNeed(0x100, 0x100)};
  behind.name = "behind";
  late.name = "late";
  behind.needs = late.needs = {PortNeed(0x10, 0x10)};
  bridge.name = "bridge";
  bridge.is_bus = true;
  bridge.needs = {PortNeed(0x1000, 0x1000)};
  bridge.needs[0].Flags |= CM_RESOURCE_PORT_WINDOW_DECODE;
  bridge.children = {&behind, &late};
  // Both are in their bus's list from the start but not present, so at boot they get no ports and
  // the addresses below are the same in every case.
  c.present = late.present = false;
  root_.children = {&a, &b, &bridge, &c};
  Boot();
  ASSERT_EQ(a.started_with.at(0).u.Port.Start.QuadPart, 0x1000);
  ASSERT_EQ(b.started_with.at(0).u.Port.Start.QuadPart, 0x1100);
  ASSERT_EQ(bridge.started_with.at(0).u.Port.Start.QuadPart, 0x2000);

  // An ASSERT that fails inside the change returns from the change only. The test is marked as
  // failed but goes on from here.
  GetParam().change(a, bridge, NodeOf(a), NodeOf(bridge));
  // The change may only have queued an enumeration. It has to finish before the newcomer appears,
  // or one enumeration could see both the departure and the arrival.
  kernel::pnp::WaitIdle();
  TestDevice& newcomer = GetParam().behind_bridge ? late : c;
  newcomer.present = true;
  // Only the newcomer's own bus is enumerated: the bridge for "late", the root for "c".
  kernel::pnp::InvalidateRelations(GetParam().behind_bridge ? NodeOf(bridge) : root_id_);
  kernel::pnp::WaitIdle();
  ASSERT_EQ(newcomer.started_with.size(), 1u);
  EXPECT_EQ(newcomer.started_with[0].u.Port.Start.QuadPart, GetParam().start);
}

// The baseline cases: the newcomer simply goes after the siblings that were placed at boot.
void Nothing(TestDevice&, TestDevice&, kernel::pnp::NodeId, kernel::pnp::NodeId) {}

// In the unchanged cases a and b fill 0x1000 to 0x11FF, so c gets 0x1200, and behind fills 0x2000
// to 0x200F, so late gets 0x2010. A case that expects 0x1000 shows that the room a held was given
// back.
INSTANTIATE_TEST_SUITE_P(
    Siblings, NewcomerPlacement,
    ::testing::Values(
        Newcomer{"NothingChanged", Nothing, false, 0x1200},
        Newcomer{"NothingChangedBehindTheBridge", Nothing, true, 0x2010},
        Newcomer{"SiblingGoneFromItsBus",
                 [](TestDevice& a, TestDevice&, kernel::pnp::NodeId, kernel::pnp::NodeId) {
                   a.present = false;
                   // The parent is looked up through a's node, as the change is not handed the
                   // root's id. The removal itself happens on the enumeration queued here.
                   kernel::pnp::InvalidateRelations(kernel::pnp::Node(kernel::pnp::FindNode(a.pdo))->parent);
                 },
                 false, 0x1000},
        Newcomer{"SiblingRemovedInOrder",
                 [](TestDevice&, TestDevice&, kernel::pnp::NodeId a, kernel::pnp::NodeId) {
                   // The bus still reports a, so its node is kept as removed. Its ports are free
                   // all the same, and the enumeration that finds c does not bring a back to claim
                   // them.
                   ASSERT_EQ(kernel::pnp::Remove(a, kernel::pnp::RemovalKind::Orderly), STATUS_SUCCESS);
                 },
                 false, 0x1000},
        Newcomer{"SiblingStopped",
                 [](TestDevice&, TestDevice&, kernel::pnp::NodeId a, kernel::pnp::NodeId) {
                   // The two requests are sent one by one because QueryStopAndRestart would start
                   // a again. Here it has to remain stopped, with its ports given up, when c
                   // arrives.
                   ASSERT_EQ(kernel::pnp::SendRequest(a, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
                   kernel::pnp::SendRequest(a, IRP_MN_STOP_DEVICE);
                 },
                 false, 0x1000},
        Newcomer{"SiblingMovedByARebalance",  // a now needs 0x200: it moves past b to 0x1200
                 [](TestDevice& a, TestDevice&, kernel::pnp::NodeId a_node, kernel::pnp::NodeId) {
                   // At 0x1000 the doubled range would run to 0x11FF and overlap b at 0x1100, so
                   // the first fit is 0x1200. That leaves 0x1000 to 0x10FF free, just enough for
                   // c.
                   a.needs = {PortNeed(0x200, 0x100)};
                   ASSERT_EQ(kernel::pnp::QueryStopAndRestart(a_node), STATUS_SUCCESS);
                   // Index 0 holds the new address after a second start, so started_with keeps the
                   // resources of the latest start and not a history.
                   ASSERT_EQ(a.started_with.at(0).u.Port.Start.QuadPart, 0x1200);
                 },
                 false, 0x1000},
        Newcomer{"ParentWindowMoved",  // the bridge's window now 0x4000-aligned: 0x4000
                 [](TestDevice&, TestDevice& bridge, kernel::pnp::NodeId, kernel::pnp::NodeId node) {
                   // Past b, the next multiple of 0x4000 is 0x4000 itself. The newcomer is
                   // expected at 0x4010, so behind's 0x10 ports must count from the start of the
                   // moved window and no longer from 0x2000.
                   bridge.needs[0].u.Port.Alignment = 0x4000;
                   ASSERT_EQ(kernel::pnp::QueryStopAndRestart(node), STATUS_SUCCESS);
                   ASSERT_EQ(bridge.started_with.at(0).u.Port.Start.QuadPart, 0x4000);
                 },
                 true, 0x4010}),
    [](const ::testing::TestParamInfo<Newcomer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pnptest
