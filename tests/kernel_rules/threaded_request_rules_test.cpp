// Threaded requests (IoBuildSynchronousFsdRequest, IoBuildDeviceIoControlRequest) belong to the
// thread that built them: their IO_STATUS_BLOCK and event are set in that thread, when it runs
// below APC_LEVEL, wherever the request was completed.
#include <chrono>
#include <thread>

#include "io_fixture.h"
#include "kernel/findings.h"

namespace {

using namespace kernel;

constexpr NTSTATUS kUntouched = static_cast<NTSTATUS>(0x0BADF00D);
constexpr ULONG kNeitherCode = 0x00222003;  // METHOD_NEITHER: no system buffer

std::vector<std::string> Rules() {
  std::vector<std::string> rules;
  for (const Finding& finding : Findings()) rules.push_back(finding.rule);
  return rules;
}

PIRP held = nullptr;

class ThreadedRequests : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    BuildStack();
    held = nullptr;
    upper_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(lower_driver->DeviceObject, irp);
    };
    // The lower driver keeps each request for a later completion.
    lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      held = irp;
      return STATUS_PENDING;
    };
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    iosb_.Status = kUntouched;
    iosb_.Information = 0;
    irp_ = IoBuildDeviceIoControlRequest(kNeitherCode, upper_, nullptr, 0, nullptr, 0, FALSE,
                                         &done_, &iosb_);
    ASSERT_NE(irp_, nullptr);
  }

  // Read directly: KeReadStateEvent would run this thread's due completions.
  bool Finished() const { return iosb_.Status != kUntouched || done_.Header.SignalState != 0; }

  // Completes the held request on another thread: before this returns, or a little later while
  // the test waits (the thread returned is then joined after the wait).
  static std::thread CompleteHeldElsewhere(bool while_waiting) {
    std::thread completer([while_waiting] {
      if (while_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Complete(held, STATUS_SUCCESS, 7);
    });
    if (!while_waiting) completer.join();
    return completer;
  }

  NTSTATUS WaitForDone() {
    LARGE_INTEGER five_seconds;
    five_seconds.QuadPart = -50000000LL;
    return KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, &five_seconds);
  }

  KEVENT done_;
  IO_STATUS_BLOCK iosb_;
  PIRP irp_ = nullptr;
};

// Completed on another thread, before the requester waits or while it waits: nothing of the
// requester's is touched until the requester runs the completion in its wait. A wait at
// APC_LEVEL for it would never end on the platform: here it is one finding against the waiting
// code, for the device the request was sent to, and the completion runs so that the wait ends.
TEST_F(ThreadedRequests, CompletedElsewhereFinishInTheWaitingRequester) {
  struct Case {
    bool while_waiting;
    KIRQL wait_irql;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, PASSIVE_LEVEL, {}},
      {true, PASSIVE_LEVEL, {}},
      {false, APC_LEVEL, {rule::WaitBlocksCompletion}},
      {true, APC_LEVEL, {rule::WaitBlocksCompletion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.while_waiting ? "completed while waiting" : "completed before")
                                    << ", waiting at IRQL " << int(c.wait_irql));
    TearDown();
    SetUp();
    ASSERT_EQ(IoCallDriver(upper_, irp_), STATUS_PENDING);
    std::thread completer = CompleteHeldElsewhere(c.while_waiting);
    if (!c.while_waiting) {
      EXPECT_FALSE(Finished()) << "finished in the completing thread";
    }
    KIRQL old;
    KeRaiseIrql(c.wait_irql, &old);
    const NTSTATUS waited = WaitForDone();
    KeLowerIrql(old);
    if (completer.joinable()) completer.join();
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb_.Information, 7u);
    ASSERT_EQ(Rules(), c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(Findings()[0].device, upper_);
    }
  }
}

// A requester that polls its event instead of waiting runs its completion when it reads it.
TEST_F(ThreadedRequests, APollingRequesterRunsItsCompletion) {
  ASSERT_EQ(IoCallDriver(upper_, irp_), STATUS_PENDING);
  CompleteHeldElsewhere(false);
  EXPECT_FALSE(Finished());
  EXPECT_EQ(KeReadStateEvent(&done_), 1);
  EXPECT_EQ(iosb_.Information, 7u);
  EXPECT_TRUE(Findings().empty());
}

// Completed in the requester's own thread: at once below APC_LEVEL, and only once the thread
// lowers its IRQL when it completed above.
TEST_F(ThreadedRequests, CompletedInTheRequesterFinishWhenItRunsBelowApcLevel) {
  lower_dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, 3); };
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(IoCallDriver(upper_, irp_), STATUS_SUCCESS);
  EXPECT_FALSE(Finished()) << "finished above APC_LEVEL";
  KeLowerIrql(old);
  EXPECT_TRUE(Finished());
  EXPECT_EQ(iosb_.Information, 3u);

  // At PASSIVE_LEVEL the caller has its answer when the call returns.
  IO_STATUS_BLOCK iosb{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, upper_, nullptr, 0, nullptr,
                                          &done, &iosb);
  EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_TRUE(Findings().empty());
}

}  // namespace
