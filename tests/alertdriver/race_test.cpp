// Races between the paths that take a held request off the queue, between notifications, and
// between user requests and the PnP requests that start and stop the device. Each request must
// be completed exactly once (the verifier turns a second completion into a bug check); these
// tests are also run under the sanitizers and under valgrind's DRD (scripts/drd.sh).
#include <atomic>
#include <cstring>
#include <thread>

#include "acpi/acpidriver.h"
#include "alert_fixture.h"
#include "kernel/errorlog.h"
#include "kernel/pnp_hooks.h"

namespace alert_test {
namespace {

constexpr int kRounds = 20;
constexpr int kRequests = 16;

class RaceTest : public AlertTest {
 protected:
  std::vector<std::unique_ptr<UserRequest>> HoldSome(PFILE_OBJECT file) {
    std::vector<std::unique_ptr<UserRequest>> held;
    for (int i = 0; i < kRequests; ++i) held.push_back(Ioctl(file, i));
    return held;
  }
  static void ExpectEachCompletedOnce(const std::vector<std::unique_ptr<UserRequest>>& requests) {
    for (const auto& r : requests) {
      ASSERT_TRUE(r->WaitCompleted());
      EXPECT_EQ(r->completions(), 1);
    }
  }
  bool QueueEmpty() { return Extension().PendingQueue.Flink == &Extension().PendingQueue; }
};

TEST_F(RaceTest, CancelAgainstRelease) {
  AddAndStart();
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
    auto held = HoldSome(&file_a_);
    std::thread canceller([&] {
      for (auto it = held.rbegin(); it != held.rend(); ++it) IoCancelIrp((*it)->irp());
    });
    ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
    canceller.join();
    ExpectEachCompletedOnce(held);
    for (const auto& r : held) {
      EXPECT_TRUE(r->status() == STATUS_CANCELLED || r->status() == STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_TRUE(QueueEmpty());
  }
  EXPECT_EQ(Extension().OutstandingIo, 1);
}

TEST_F(RaceTest, CancelAgainstCleanup) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  for (int round = 0; round < kRounds; ++round) {
    auto mine = HoldSome(&file_a_);
    auto theirs = HoldSome(&file_b_);
    std::thread canceller([&] {
      for (auto& r : mine) IoCancelIrp(r->irp());
    });
    UserRequest cleanup(AlertDevice(), IRP_MJ_CLEANUP, &file_a_);
    EXPECT_EQ(cleanup.Send(), STATUS_SUCCESS);
    canceller.join();
    ExpectEachCompletedOnce(mine);
    for (const auto& r : mine) EXPECT_EQ(r->status(), STATUS_CANCELLED);
    for (const auto& r : theirs) EXPECT_FALSE(r->completed());
    UserRequest theirs_cleanup(AlertDevice(), IRP_MJ_CLEANUP, &file_b_);
    theirs_cleanup.Send();
    ExpectEachCompletedOnce(theirs);
    EXPECT_TRUE(QueueEmpty());
  }
}

// A request cancelled while it is being queued is never left held.
TEST_F(RaceTest, CancelWhileQueueing) {
  AddAndStart();
  ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
  for (int round = 0; round < kRounds * 10; ++round) {
    UserRequest request(AlertDevice(), IRP_MJ_DEVICE_CONTROL, &file_a_);
    std::thread canceller([&] { IoCancelIrp(request.irp()); });
    request.Send();
    canceller.join();
    ASSERT_TRUE(request.WaitCompleted()) << "a cancelled request was left held";
    EXPECT_EQ(request.completions(), 1);
    EXPECT_EQ(request.status(), STATUS_CANCELLED);
  }
  EXPECT_TRUE(QueueEmpty());
}

// The driver calls its notify routine one at a time only because the ACPI driver does; the
// routine keeps overlapping calls apart itself, so every record and entry is whole.
TEST_F(RaceTest, NotifyAgainstNotify) {
  AddAndStart();
  const auto handler = acpi::RegisteredHandler();
  ASSERT_TRUE(handler.routine != nullptr);
  constexpr int kEach = 200;
  auto notify = [&](ULONG value) {
    for (int i = 0; i < kEach; ++i) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      handler.routine(handler.context, value);
      KeLowerIrql(old);
    }
  };
  std::thread first(notify, 0x83);
  std::thread second(notify, 0x9C);
  first.join();
  second.join();

  const auto calls = kernel::UnhandledTargetDeviceChanges();
  ASSERT_EQ(calls.size(), 2u * kEach);
  int speed = 0;
  for (const auto& call : calls) {
    ASSERT_EQ(call.record.size(), 40u);
    const bool is_speed = call.record[4] == 0x56;
    speed += is_speed;
    const char16_t three[] = {u'3', 0, 0};
    const char16_t twelve[] = {u'1', u'2', 0};
    EXPECT_EQ(std::memcmp(&call.record[28], is_speed ? three : twelve, 6), 0);
  }
  EXPECT_EQ(speed, kEach);
  for (const auto& entry : kernel::SystemLog()) {
    const bool is_speed = entry.code == 0xC0000402;
    EXPECT_EQ(entry.strings.at(0), is_speed ? u"3" : u"12");
  }
}

// User requests from several threads while the device stops and starts again and again: each
// is forwarded, failed or held and later forwarded, and completed exactly once.
TEST_F(RaceTest, RequestsFromSeveralThreadsWhileTheDeviceStartsAndStops) {
  AddAndStart();
  std::atomic<bool> stop{false};
  std::mutex sent_lock;
  std::vector<std::unique_ptr<UserRequest>> sent;
  std::vector<std::thread> senders;
  FILE_OBJECT files[3]{};
  for (FILE_OBJECT& file : files) {
    senders.emplace_back([&, f = &file] {
      // Bounded: every request's IRP is kept until the end, and the IRP region is finite.
      for (int sent_here = 0; !stop && sent_here < 150; ++sent_here) {
        auto request = Ioctl(f);
        std::lock_guard lock(sent_lock);
        sent.push_back(std::move(request));
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Pnp(IRP_MN_QUERY_STOP_DEVICE).status, STATUS_SUCCESS);
    if (round % 2 == 0) {
      ASSERT_EQ(Pnp(IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
    } else {
      ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
      ASSERT_EQ(Pnp(IRP_MN_START_DEVICE).status, STATUS_SUCCESS);
    }
  }
  stop = true;
  for (auto& t : senders) t.join();
  std::lock_guard lock(sent_lock);
  ExpectEachCompletedOnce(sent);
  for (const auto& r : sent) {
    EXPECT_TRUE(r->status() == STATUS_INVALID_DEVICE_REQUEST || r->status() == STATUS_UNSUCCESSFUL)
        << std::hex << r->status();
  }
  EXPECT_TRUE(QueueEmpty());
  EXPECT_EQ(Extension().OutstandingIo, 1);
}

}  // namespace
}  // namespace alert_test
