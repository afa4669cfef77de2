// The hold queue, cleanup, cancellation and the in-flight count.
#include <future>
#include <thread>

#include "alert_fixture.h"

namespace alert_test {
namespace {

// Follows requests through the alert device's hold queue and its count of routines under way. A
// request sent while HoldNewRequests is set stays on PendingQueue until it is cancelled, its
// handle is cleaned up or the queue is released. OutstandingIo rests at 1 and is raised while a
// dispatch routine runs, and both a removal and a query-stop wait for those routines. The last two
// tests block a request in the filter, on its own thread, to make that wait visible.
class QueueTest : public AlertTest {};

// What a read, write or device control meets, by the device's flags.
TEST_F(QueueTest, StateTableByFlags) {
  AddAndStart();
  struct Case {
    BOOLEAN hold, removed, started;
    NTSTATUS status;  // STATUS_PENDING: held
  };
  // The rows fix the order in which the flags count. Hold comes first, so a removed device that is
  // holding still queues; Removed comes next and wins over Started; only then does Started decide
  // between failing and forwarding.
  const Case cases[] = {
      {TRUE, FALSE, TRUE, STATUS_PENDING},
      {TRUE, TRUE, FALSE, STATUS_PENDING},
      {FALSE, TRUE, FALSE, STATUS_DELETE_PENDING},
      {FALSE, TRUE, TRUE, STATUS_DELETE_PENDING},
      {FALSE, FALSE, FALSE, STATUS_UNSUCCESSFUL},
      {FALSE, FALSE, TRUE, STATUS_INVALID_DEVICE_REQUEST},  // forwarded to the controller
  };
  AlertExtensionView& ext = Extension();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hold " << int{c.hold} << " removed " << int{c.removed}
                                    << " started " << int{c.started});
    // Written straight into the extension, since not every combination here is easy to reach
    // through PnP requests.
    ext.HoldNewRequests = c.hold;
    ext.Removed = c.removed;
    ext.Started = c.started;
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
      UserRequest request(AlertDevice(), major, &file_a_);
      const NTSTATUS returned = request.Send();
      if (c.status == STATUS_PENDING) {
        EXPECT_EQ(returned, STATUS_PENDING);
        EXPECT_FALSE(request.completed());
        // A held request must leave the queue before the end of the loop body, where UserRequest
        // frees the IRP that the queue still links to.
        IoCancelIrp(request.irp());
        EXPECT_EQ(request.status(), STATUS_CANCELLED);
      } else {
        EXPECT_EQ(returned, c.status);
        EXPECT_EQ(request.status(), c.status);
      }
      EXPECT_EQ(request.completions(), 1);
    }
  }
  // Puts back the flags of a started device, so that teardown finds it in a normal state.
  ext.HoldNewRequests = FALSE;
  ext.Removed = FALSE;
  ext.Started = TRUE;
  // After 18 requests, held, failed or forwarded, the count is back at its resting value.
  EXPECT_EQ(ext.OutstandingIo, 1);
}

TEST_F(QueueTest, ARequestAlreadyCancelledIsNotHeld) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  UserRequest request(AlertDevice(), IRP_MJ_DEVICE_CONTROL, &file_a_);
  // Sets the flag directly, as if the cancel had come before the driver queued the request. No
  // cancel routine runs then, so the driver has to notice the flag itself.
  request.irp()->Cancel = TRUE;
  EXPECT_EQ(request.Send(), STATUS_CANCELLED);
  EXPECT_EQ(request.status(), STATUS_CANCELLED);
  // An empty list head points to itself, so the request was not left linked.
  EXPECT_EQ(Extension().PendingQueue.Flink, &Extension().PendingQueue);
}

TEST_F(QueueTest, CreateCloseAndShutdownSucceedInEveryState) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  // Run in three states: added but not started, started, and holding after a query-remove.
  auto each = [&] {
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_SHUTDOWN}) {
      UserRequest request(AlertDevice(), major, &file_a_);
      EXPECT_EQ(request.Send(), STATUS_SUCCESS);
      EXPECT_EQ(request.status(), STATUS_SUCCESS);
    }
  };
  each();
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
  each();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
  each();
  EXPECT_EQ(Extension().OutstandingIo, 1);
  EXPECT_TRUE(ArrivalsOf(IRP_MJ_CREATE).empty()) << "nothing passed down";
}

TEST_F(QueueTest, ClosingOneHandleCancelsOnlyItsHeldRequests) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  // The two handles alternate, so the cleanup has to unlink entries from between others and keep
  // the rest in order.
  auto a1 = Ioctl(&file_a_, 1);
  auto b1 = Ioctl(&file_b_, 2);
  auto a2 = Ioctl(&file_a_, 3);
  auto b2 = Ioctl(&file_b_, 4);

  // Sent while the device is holding, yet answered at once; queuing it would leave the closing
  // handle waiting.
  UserRequest cleanup(AlertDevice(), IRP_MJ_CLEANUP, &file_a_);
  EXPECT_EQ(cleanup.Send(), STATUS_SUCCESS);
  EXPECT_EQ(cleanup.status(), STATUS_SUCCESS);
  EXPECT_EQ(a1->status(), STATUS_CANCELLED);
  EXPECT_EQ(a2->status(), STATUS_CANCELLED);
  EXPECT_FALSE(b1->completed());
  EXPECT_FALSE(b2->completed());
  EXPECT_TRUE(ArrivalsOf(IRP_MJ_CLEANUP).empty()) << "cleanup is not passed down";

  // Joins the queue after the cleanup, which shows the list is still intact: codes 2, 4 and 5 go
  // down in that order.
  auto b3 = Ioctl(&file_b_, 5);
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  std::vector<ULONG> forwarded;
  for (const Arrival& a : ArrivalsOf(IRP_MJ_DEVICE_CONTROL)) forwarded.push_back(a.code);
  EXPECT_EQ(forwarded, (std::vector<ULONG>{2, 4, 5}));
  // Five requests and five completions: one completed twice or left out would change the sum.
  EXPECT_EQ(a1->completions() + a2->completions() + b1->completions() + b2->completions() +
                b3->completions(),
            5);
}

TEST_F(QueueTest, CancellingAHeldRequestTakesItOffTheQueue) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  auto a = Ioctl(&file_a_, 1);
  auto b = Ioctl(&file_a_, 2);
  // IoCancelIrp returns TRUE only if it found a cancel routine to call, so the request was
  // cancellable while held.
  EXPECT_TRUE(IoCancelIrp(a->irp()));
  EXPECT_EQ(a->status(), STATUS_CANCELLED);
  EXPECT_EQ(a->completions(), 1);
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(ArrivalsOf(IRP_MJ_DEVICE_CONTROL).size(), 1u);
  EXPECT_EQ(ArrivalsOf(IRP_MJ_DEVICE_CONTROL)[0].code, 2u);
  // The IRP belongs to the test and still exists after completion, so it can be cancelled again.
  // That late cancel must not complete it a second time.
  EXPECT_FALSE(IoCancelIrp(b->irp()) && b->completions() > 1);
  EXPECT_EQ(b->completions(), 1);
}

// The removal's wait ends only when no other dispatch routine is inside the driver: a request
// the controller holds inside the forwarding call keeps the count at 1.
TEST_F(QueueTest, RemovalWaitsForTheRoutinesUnderWay) {
  AddAndStart();
  // The first promise reports that the request has reached the filter, the second lets it go on.
  std::promise<void> arrived;
  std::promise<void> let_go;
  std::shared_future<void> let_go_future = let_go.get_future().share();
  SetLowerAnswer(IRP_MJ_DEVICE_CONTROL, std::nullopt, [&](PIRP irp) -> std::optional<NTSTATUS> {
    arrived.set_value();
    let_go_future.wait();  // inside the alert device's dispatch routine all along
    return PassDown(irp);
  });
  // Ioctl does not return while the filter blocks, so it needs a thread of its own.
  auto inside = std::async(std::launch::async, [&] { return Ioctl(&file_a_); });
  arrived.get_future().wait();
  // The resting 1 plus 1 for the blocked request.
  EXPECT_EQ(Extension().OutstandingIo, 2);

  // Taken before the removal starts. It stays valid while the removal waits, because the device is
  // deleted only afterwards.
  AlertExtensionView* ext = &Extension();
  std::atomic<bool> removed{false};
  auto removal = std::async(std::launch::async, [&] {
    Pnp(IRP_MN_REMOVE_DEVICE);
    removed = true;
  });
  // The removal gives back its two counts and waits: 1 left, the request's.
  for (int i = 0; i < 200 && ext->OutstandingIo != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The removal's own routine raises the count from 2 to 3, and giving back two leaves 1.
  EXPECT_EQ(ext->OutstandingIo, 1);
  // Gives a removal that does not wait the time to finish and be caught by the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed);
  // Must come before removal.get(), which would otherwise block forever.
  let_go.set_value();
  removal.get();
  EXPECT_TRUE(removed);
  auto request = inside.get();
  EXPECT_EQ(request->status(), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(AlertDevice(), nullptr);
}

TEST_F(QueueTest, AQueryWaitsForTheRoutinesUnderWayThenHolds) {
  AddAndStart();
  std::promise<void> arrived;
  std::promise<void> let_go;
  std::shared_future<void> let_go_future = let_go.get_future().share();
  SetLowerAnswer(IRP_MJ_DEVICE_CONTROL, std::nullopt, [&](PIRP irp) -> std::optional<NTSTATUS> {
    // Only code 1 blocks. Code 2 passes through here later, when the queue is released, and
    // setting the promise a second time would throw.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == 1) {
      arrived.set_value();
      let_go_future.wait();
    }
    return PassDown(irp);
  });
  auto inside = std::async(std::launch::async, [&] { return Ioctl(&file_a_, 1); });
  arrived.get_future().wait();
  std::atomic<bool> queried{false};
  auto query = std::async(std::launch::async, [&] {
    Pnp(IRP_MN_QUERY_STOP_DEVICE);
    queried = true;
  });
  for (int i = 0; i < 200 && !Extension().HoldNewRequests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sent once the hold flag is up, though the query is still waiting. The flag is therefore set
  // before the wait, and new requests are queued instead of prolonging it.
  auto held = Ioctl(&file_a_, 2);
  EXPECT_FALSE(held->completed());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(queried);
  let_go.set_value();
  query.get();
  EXPECT_TRUE(queried);
  // The blocked request was already past the queue, so it completes normally, while the held one
  // needs the cancel-stop below.
  EXPECT_EQ(inside.get()->completions(), 1);
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(held->completions(), 1);
}

}  // namespace
}  // namespace alert_test
