// PnP sequences of the alert device, read from what reached the filter below it.
#include <future>
#include <thread>

#include "acpi/acpidriver.h"
#include "alert_fixture.h"
#include "kernel/faults.h"
#include "kernel/iomgr.h"

namespace alert_test {
namespace {

using namespace std::chrono_literals;

// Sends PnP requests to the controller's stack and checks the alert device's flags, its held
// requests, its ACPI registration and what reached the filter. To look at a start half way, a test
// calls HoldStart, sends the start from a second thread, takes the IRP from WaitHeldStart and ends
// it with ReleaseStart. The IRP crosses between the threads through a promise, which can be set
// and read once, so a test can hold one start only.
class PnpTest : public AlertTest {
 protected:
  // Holds the next start at the filter until Release().
  void HoldStart(NTSTATUS outcome = STATUS_SUCCESS) {
    // Kept for ReleaseStart, which decides by it how the held IRP ends.
    outcome_ = outcome;
    // The IRP is marked pending before the promise is set, because from then on the test's thread
    // may complete it while this callback is still returning.
    SetLowerAnswer(IRP_MJ_PNP, IRP_MN_START_DEVICE, [this](PIRP irp) -> std::optional<NTSTATUS> {
      IoMarkIrpPending(irp);
      held_start_.set_value(irp);
      return STATUS_PENDING;
    });
  }
  PIRP WaitHeldStart() { return held_start_future_.get(); }
  void ReleaseStart(PIRP irp) {
    // A successful start has to go through the controller's PDO; a failed one is completed in the
    // filter, and the PDO never sees it.
    if (NT_SUCCESS(outcome_)) {
      PassDown(irp);
    } else {
      irp->IoStatus.Status = outcome_;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
  }
  std::vector<ULONG> ForwardedCodes() const {
    std::vector<ULONG> codes;
    for (const Arrival& a : ArrivalsOf(IRP_MJ_DEVICE_CONTROL)) codes.push_back(a.code);
    return codes;
  }

  NTSTATUS outcome_ = STATUS_SUCCESS;
  std::promise<PIRP> held_start_;
  std::future<PIRP> held_start_future_ = held_start_.get_future();
};

TEST_F(PnpTest, RequestsArrivingDuringTheStartAreHeldThenForwardedInOrder) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  HoldStart();
  // Pnp waits for completion, so the start needs its own thread while this one holds the IRP.
  auto start = std::async(std::launch::async, [this] { return Pnp(IRP_MN_START_DEVICE); });
  PIRP irp = WaitHeldStart();
  EXPECT_TRUE(Extension().HoldNewRequests);
  EXPECT_FALSE(Extension().Started);
  // The requests alternate between two file objects, so the order checked later is that of the
  // whole queue and not of one handle.
  auto first = Ioctl(&file_a_, 0x222001);
  auto second = Ioctl(&file_b_, 0x222002);
  auto third = Ioctl(&file_a_, 0x222003);
  EXPECT_FALSE(first->completed());
  EXPECT_TRUE(ForwardedCodes().empty());

  ReleaseStart(irp);
  EXPECT_EQ(start.get().status, STATUS_SUCCESS);
  // Read only after the start has finished, by which time the queue must have been emptied in
  // arrival order.
  EXPECT_EQ(ForwardedCodes(), (std::vector<ULONG>{0x222001, 0x222002, 0x222003}));
  for (auto* r : {first.get(), second.get(), third.get()}) {
    EXPECT_EQ(r->completions(), 1);
    EXPECT_EQ(r->status(), STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_TRUE(acpi::HandlerRegistered());
}

TEST_F(PnpTest, AFailedStartCompletesWhatItHeldAndTakesTheDeviceAway) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  HoldStart(STATUS_DEVICE_NOT_READY);
  auto start = std::async(std::launch::async, [this] { return Pnp(IRP_MN_START_DEVICE); });
  PIRP irp = WaitHeldStart();
  auto held = Ioctl(&file_a_);
  ReleaseStart(irp);
  // The two values differ on purpose: the IRP keeps the status from below, while the dispatch
  // routine returns its own STATUS_UNSUCCESSFUL.
  const Result result = start.get();
  EXPECT_EQ(result.status, STATUS_DEVICE_NOT_READY) << "completed with the lower status";
  EXPECT_EQ(result.returned, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(held->completions(), 1);
  EXPECT_EQ(held->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(AlertDevice(), nullptr);
  // The filter is on top again, so the alert device has detached itself from the stack.
  EXPECT_EQ(IoGetAttachedDevice(controller_), filter_);
  EXPECT_FALSE(acpi::HandlerRegistered());
}

// Each failure after the lower drivers started the device tears it down; the interface it had
// is given back, so a new device object queries it afresh.
TEST_F(PnpTest, InterfaceQueryAndRegistrationFailuresTearDown) {
  // The failure is injected after AddDevice and just before the start, so that the start is what
  // uses it up.
  struct Case {
    const char* what;
    std::function<void()> inject;
  };
  const Case cases[] = {
      {"query failed", [] { acpi::FailInterfaceQueries(1); }},
      {"registration refused", [] { acpi::FailRegistrations(1); }},
      {"no IRP for the query", [] { kernel::FailNext(kernel::Fault::Irp, 1, "ferronote"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round needs a new device, since the failed start before it took the old one away.
    ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
    c.inject();
    const Result result = Pnp(IRP_MN_START_DEVICE);
    EXPECT_EQ(result.returned, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(AlertDevice(), nullptr);
    EXPECT_EQ(IoGetAttachedDevice(controller_), filter_);
    EXPECT_EQ(acpi::InterfaceReferences(), 0);
  }
  // A normal start after the three failures shows that nothing they left behind blocks a new
  // device.
  AddAndStart();
  EXPECT_TRUE(acpi::HandlerRegistered());
}

TEST_F(PnpTest, StopThenStartRegistersAfresh) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_FALSE(acpi::HandlerRegistered());
  EXPECT_EQ(acpi::InterfaceReferences(), 0) << "the interface is given back at withdrawal";
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
  EXPECT_TRUE(acpi::HandlerRegistered());
  EXPECT_EQ(acpi::InterfaceReferences(), 1);
  int queries = 0;
  // The comparison adds 0 or 1 for each arrival. Two queries for two starts mean the interface is
  // not kept across a stop.
  for (const Arrival& a : ArrivalsOf(IRP_MJ_PNP)) queries += a.minor == IRP_MN_QUERY_INTERFACE;
  EXPECT_EQ(queries, 2);
}

TEST_F(PnpTest, QueryStopHoldsCancelStopForwardsStopKeepsThemHeld) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  // The numbers 1, 2 and 3 are control codes that only tell the requests apart in ForwardedCodes.
  auto a = Ioctl(&file_a_, 1);
  EXPECT_FALSE(a->completed());
  ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(a->status(), STATUS_INVALID_DEVICE_REQUEST);

  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  auto b = Ioctl(&file_a_, 2);
  // The stop ends the holding of new requests but leaves the queue as it is. So b, sent before the
  // stop, stays queued until the next start, while c, sent after it, fails at once.
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_FALSE(b->completed()) << "a stop does not release the queue";
  auto c = Ioctl(&file_a_, 3);
  EXPECT_EQ(c->status(), STATUS_UNSUCCESSFUL) << "stopped: failed, not held";
  ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(b->status(), STATUS_INVALID_DEVICE_REQUEST);
  // Code 3 is absent because c was failed in the driver and never went down.
  EXPECT_EQ(ForwardedCodes(), (std::vector<ULONG>{1, 2}));
}

TEST_F(PnpTest, QueriesOfADeviceNotStarted) {
  ASSERT_EQ(AddDevice(), STATUS_SUCCESS);
  // A query-stop fails on a device that is not started, whereas a query-remove is passed on.
  // Neither may leave the hold flag set, which the last check confirms.
  EXPECT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS) << "forwarded";
  EXPECT_EQ(Pnp(IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_FALSE(Extension().HoldNewRequests);
}

TEST_F(PnpTest, RemovalCompletesHeldRequestsWithDeletePendingBeforeGoingDown) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
  auto a = Ioctl(&file_a_);
  auto b = Ioctl(&file_b_);
  // The checks sit in the filter's callback because it runs when the removal arrives there, the
  // one moment that shows the held requests were completed first. Returning nothing lets the
  // removal continue to the PDO.
  SetLowerAnswer(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, [&](PIRP) -> std::optional<NTSTATUS> {
    EXPECT_EQ(a->status(), STATUS_DELETE_PENDING);
    EXPECT_EQ(b->status(), STATUS_DELETE_PENDING);
    return std::nullopt;
  });
  EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(a->completions(), 1);
  EXPECT_EQ(AlertDevice(), nullptr);
  EXPECT_FALSE(acpi::HandlerRegistered());
  EXPECT_EQ(acpi::InterfaceReferences(), 0);
  EXPECT_EQ(kernel::LookupDevice(u"\\DosDevices\\ferronoted0"), nullptr);
  // The held requests were completed in the driver, so the filter must not have seen them.
  EXPECT_TRUE(ArrivalsOf(IRP_MJ_DEVICE_CONTROL).empty());
}

TEST_F(PnpTest, RemovalOfAStoppedDevice) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
  // Sent straight after the stop, with no query-remove in between.
  EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(AlertDevice(), nullptr);
}

TEST_F(PnpTest, CapabilitiesAndRequirementsPassThrough) {
  AddAndStart();
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  // The request starts out as STATUS_NOT_SUPPORTED, so a final success must have been set on its
  // way through the stack. caps may live on this stack frame because SendAndWait returns only
  // after completion.
  const Result result = SendAndWait(IRP_MJ_PNP, [&](PIO_STACK_LOCATION next) {
    next->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
  }, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(result.returned, STATUS_SUCCESS);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu) << "as the ACPI driver answered";

  Pnp(IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
  // The status is recorded as the request reaches the filter, so STATUS_NOT_IMPLEMENTED was in the
  // IRP before the PDO handled it.
  const Arrival last = Arrivals().back();
  EXPECT_EQ(last.minor, IRP_MN_FILTER_RESOURCE_REQUIREMENTS);
  EXPECT_EQ(last.status_on_arrival, STATUS_NOT_IMPLEMENTED);
}

TEST_F(PnpTest, EveryPnpRequestAfterRemovalIsRefused) {
  AddAndStart();
  // Fetched before the removal, so that the callback can send its query straight to the alert
  // device while the removal is held up below it.
  PDEVICE_OBJECT device = AlertDevice();
  // The device object is gone after removal; what a request to it would meet is the Removed
  // test at the top of the routine, which is seen while a removal is under way.
  SetLowerAnswer(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, [&](PIRP) -> std::optional<NTSTATUS> {
    EXPECT_TRUE(Extension().Removed);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP query = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &iosb);
    IoGetNextIrpStackLocation(query)->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    // PnP requests start with this status, so the refusal has to replace it.
    query->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IofCallDriver(device, query), STATUS_DELETE_PENDING);
    return std::nullopt;
  });
  EXPECT_EQ(Pnp(IRP_MN_REMOVE_DEVICE).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace alert_test
