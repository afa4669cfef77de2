/*
 * Runs the kernel's events and fast mutexes with real threads and real clocks. Each test sets up
 * its own event or mutex on the stack, drives it through the Ke and Ex calls, and judges it by the
 * returned status, the state read back or a bug check caught by BugCheckOf. Where blocking is
 * tested, the main thread sleeps long enough for the other thread to reach its wait, checks that
 * nothing has passed, then signals and joins.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "machine_fixture.h"

namespace {

using namespace std::chrono_literals;

// A negative time-out counts from now, in units of 100 ns, so a millisecond is 10000 of them: 40ms
// gives -400000.
LARGE_INTEGER Relative(std::chrono::milliseconds wait) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(wait.count()) * 10000;
  return timeout;
}

TEST_F(MachineTest, EventStateAfterSetResetAndASatisfiedWait) {
  struct Case {
    EVENT_TYPE type;
    LONG after_wait;  // notification events stay signalled, synchronization events reset
  };
  // KeSetEvent and KeResetEvent both return the state before the call, which is why each is called
  // twice in a row here: the first call sees the old state, the second sees what the first left.
  for (const Case c : {Case{NotificationEvent, 1}, Case{SynchronizationEvent, 0}}) {
    SCOPED_TRACE(c.type);
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    EXPECT_EQ(event.Header.Type, c.type);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0) << "the previous state";
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    // A zero time-out makes the wait a poll: it takes the event if signalled and otherwise returns
    // STATUS_TIMEOUT without blocking.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), c.after_wait);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  }
}

TEST_F(MachineTest, AWaitBlocksUntilAnotherThreadSignals) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<bool> returned{false};
  // Not atomic: the waiter writes it and this thread reads it only after the join.
  NTSTATUS status = STATUS_PENDING;
  std::thread waiter([&] {
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the wait returned before the event was signalled";
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  waiter.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(MachineTest, ASynchronizationEventReleasesOneWaiterPerSignal) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> released{0};
  auto wait = [&] {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    ++released;
  };
  // Which of the two gets through first is left open; only the count is checked.
  std::thread a(wait), b(wait);
  std::this_thread::sleep_for(30ms);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released, 1);
  // The released waiter used up the signal, so the other needs a second one, or its join would
  // never return.
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
}

TEST_F(MachineTest, ARelativeTimeoutExpires) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = Relative(40ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

  // Signalled during the time-out: the wait succeeds early.
  timeout = Relative(10s);
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  setter.join();
}

// The event starts signalled, so a permitted wait returns at once, and what decides each case is
// the level and the time-out. At DISPATCH_LEVEL a zero time-out passes, while 1 ms or a null
// pointer (wait for ever) stops the machine.
TEST_F(MachineTest, WaitsAboveApcLevelAreBugChecksUnlessTheyPoll) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  LARGE_INTEGER poll{}, timeout = Relative(1ms);
  kernel::SetIrql(DISPATCH_LEVEL);
  EXPECT_FALSE(BugCheckOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll); }));
  for (PLARGE_INTEGER wait : {&timeout, static_cast<PLARGE_INTEGER>(nullptr)}) {
    auto stop = BugCheckOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, wait); });
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, kernel::bugcode::IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(stop->parameters[1], DISPATCH_LEVEL);
  }
  kernel::SetIrql(APC_LEVEL);
  EXPECT_FALSE(BugCheckOf([&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout); }));
}

// Count is 1 when free and 0 when held.
TEST_F(MachineTest, FastMutexStartsFreeAndRunsItsOwnerAtApcLevel) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  EXPECT_EQ(mutex.Count, 1);
  EXPECT_EQ(mutex.Owner, nullptr);
  EXPECT_EQ(mutex.Contention, 0u);
  EXPECT_EQ(mutex.Event.Header.Type, SynchronizationEvent);
  EXPECT_EQ(mutex.Event.Header.SignalState, 0);

  ExAcquireFastMutex(&mutex);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  EXPECT_EQ(mutex.Count, 0);
  EXPECT_NE(mutex.Owner, nullptr);
  auto again = BugCheckOf([&] { ExAcquireFastMutex(&mutex); });
  ASSERT_TRUE(again) << "acquiring a fast mutex twice would never return";
  EXPECT_EQ(again->code, kernel::bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION);
  // The refused second acquire leaves the level and the ownership as they were, so one release is
  // enough to free the mutex.
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  ExReleaseFastMutex(&mutex);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(mutex.Count, 1);

  kernel::SetIrql(DISPATCH_LEVEL);
  auto raised = BugCheckOf([&] { ExAcquireFastMutex(&mutex); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->code, kernel::bugcode::IRQL_NOT_LESS_OR_EQUAL);
}

TEST_F(MachineTest, FastMutexExcludesOtherThreads) {
  FAST_MUTEX mutex;
  ExInitializeFastMutex(&mutex);
  ExAcquireFastMutex(&mutex);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    ExAcquireFastMutex(&mutex);
    entered = true;
    ExReleaseFastMutex(&mutex);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(entered);
  // The blocked thread is counted while it waits, so this must be read before the release below.
  EXPECT_EQ(mutex.Contention, 1u);
  ExReleaseFastMutex(&mutex);
  other.join();
  EXPECT_TRUE(entered);
}

}  // namespace
