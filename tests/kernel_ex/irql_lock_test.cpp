/*
 * Checks interrupt levels, spin locks and the interlocked operations, both for what they do when
 * used correctly and for the bug check that misuse brings. BugCheckOf runs an action and gives
 * back the stop it caused, if there was one, so a test can go on afterwards and look at the code,
 * the parameters and the level left behind. The level belongs to the thread and the lock to
 * everyone, so the exclusion tests run two threads over one shared counter.
 */
#include <thread>

#include "machine_fixture.h"

namespace {

using kernel::bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION;
using kernel::bugcode::IRQL_NOT_GREATER_OR_EQUAL;
using kernel::bugcode::IRQL_NOT_LESS_OR_EQUAL;
using kernel::bugcode::SPIN_LOCK_NOT_OWNED;

// Raising or lowering to the current level is allowed; only a move in the wrong direction stops
// the machine. The stop carries the wanted level first and the current one second, and the level
// stays as it was.
TEST_F(MachineTest, IrqlChangesAreCheckedInTheirDirection) {
  struct Case {
    KIRQL start;
    bool raise;  // KeRaiseIrql, else KeLowerIrql
    KIRQL to;
    std::optional<uint32_t> bug_check;
  };
  const Case cases[] = {
      {PASSIVE_LEVEL, true, DISPATCH_LEVEL, std::nullopt},
      {DISPATCH_LEVEL, true, DISPATCH_LEVEL, std::nullopt},
      {DISPATCH_LEVEL, true, APC_LEVEL, IRQL_NOT_GREATER_OR_EQUAL},
      {DISPATCH_LEVEL, false, PASSIVE_LEVEL, std::nullopt},
      {APC_LEVEL, false, APC_LEVEL, std::nullopt},
      {APC_LEVEL, false, DISPATCH_LEVEL, IRQL_NOT_LESS_OR_EQUAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.start) << (c.raise ? " raise to " : " lower to ")
                                    << int(c.to));
    kernel::SetIrql(c.start);
    // 0xFF is none of the levels used here, so a raise that fails to store the old level is
    // noticed.
    KIRQL old = 0xFF;
    auto stop = BugCheckOf([&] { c.raise ? KeRaiseIrql(c.to, &old) : KeLowerIrql(c.to); });
    ASSERT_EQ(stop.has_value(), c.bug_check.has_value());
    if (stop) {
      EXPECT_EQ(stop->code, *c.bug_check);
      EXPECT_EQ(stop->parameters[0], c.to);
      EXPECT_EQ(stop->parameters[1], c.start);
      EXPECT_EQ(KeGetCurrentIrql(), c.start);
    } else {
      EXPECT_EQ(KeGetCurrentIrql(), c.to);
      if (c.raise) {
        EXPECT_EQ(old, c.start);
      }
    }
  }
}

TEST_F(MachineTest, ThreadsStartAtPassiveLevelAndKeepTheirOwnIrql) {
  kernel::SetIrql(DISPATCH_LEVEL);
  KIRQL other = 0xFF;
  // Joined at once, so the other thread's write is finished before the check reads it.
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  {
    kernel::IrqlScope scope(HIGH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
  }
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

TEST_F(MachineTest, PageableCodeAboveApcLevelStopsTheMachineWhenVerifying) {
  kernel::SetIrql(APC_LEVEL);
  EXPECT_FALSE(BugCheckOf([] { KePagedCodeCheck("HotpSomething"); }));
  kernel::SetIrql(DISPATCH_LEVEL);
  auto stop = BugCheckOf([] { KePagedCodeCheck("HotpSomething"); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, kernel::bugcode::DRIVER_IRQL_NOT_LESS_OR_EQUAL);
  EXPECT_EQ(stop->parameters[1], DISPATCH_LEVEL);
  EXPECT_EQ(stop->routine, "HotpSomething");  // platform code: no module to prefix
  EXPECT_NE(stop->text.find("HotpSomething"), std::string::npos);

  settings_.verifier = false;
  kernel::Boot(settings_);
  // Set again after Boot, so that the level is still too high and only the verifier setting can
  // explain the missing bug check.
  kernel::SetIrql(DISPATCH_LEVEL);
  EXPECT_FALSE(BugCheckOf([] { KePagedCodeCheck("HotpSomething"); }));
}

TEST_F(MachineTest, SpinLockRaisesToDispatchAndGivesTheLevelBack) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  kernel::SetIrql(APC_LEVEL);
  KIRQL old = 0xFF;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, APC_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_NE(lock, 0u) << "a held lock records its owner";
  // The caller hands back the level it was given, here APC_LEVEL; the lock word holds the owner,
  // not the level to return to.
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
  EXPECT_EQ(lock, 0u);
  EXPECT_FALSE(kernel::LastBugCheck());
}

TEST_F(MachineTest, SpinLockMisuseIsABugCheck) {
  struct Case {
    const char* what;
    std::function<void(PKSPIN_LOCK)> action;
    uint32_t code;
  };
  const Case cases[] = {
      {"release a free lock", [](PKSPIN_LOCK l) { KeReleaseSpinLock(l, PASSIVE_LEVEL); },
       SPIN_LOCK_NOT_OWNED},
      {"release another thread's lock",
       [](PKSPIN_LOCK l) {
         // The thread ends without releasing, so the lock is still held in its name when this
         // thread tries to release it.
         std::thread([l] {
           KIRQL old;
           KeAcquireSpinLock(l, &old);
         }).join();
         KeReleaseSpinLock(l, PASSIVE_LEVEL);
       },
       SPIN_LOCK_NOT_OWNED},
      {"acquire twice",
       [](PKSPIN_LOCK l) {
         KIRQL old;
         KeAcquireSpinLock(l, &old);
         // The first acquire has already raised the level to DISPATCH_LEVEL, so this call passes
         // the level check and stops on ownership instead.
         KeAcquireSpinLockAtDpcLevel(l);
       },
       DRIVER_VERIFIER_DETECTED_VIOLATION},
      {"acquire at DPC level from passive", [](PKSPIN_LOCK l) { KeAcquireSpinLockAtDpcLevel(l); },
       IRQL_NOT_GREATER_OR_EQUAL},
      {"acquire above DISPATCH_LEVEL",
       [](PKSPIN_LOCK l) {
         kernel::SetIrql(HIGH_LEVEL);
         KIRQL old;
         KeAcquireSpinLock(l, &old);
       },
       IRQL_NOT_GREATER_OR_EQUAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several actions leave the level raised when they stop, and the DPC-level case depends on
    // starting from passive.
    kernel::SetIrql(PASSIVE_LEVEL);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    auto stop = BugCheckOf([&] { c.action(&lock); });
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code, c.code);
  }
}

TEST_F(MachineTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // deliberately not atomic: only the lock protects it
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      long value = counter;
      // Yielding between the read and the write invites the other thread in: without exclusion
      // both would read the same value and one increment would be lost, leaving less than 40000.
      std::this_thread::yield();
      counter = value + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

TEST_F(MachineTest, InterlockedListsReturnTheFormerHead) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY head, a, b, c;
  InitializeListHead(&head);
  // An empty list gives null, both on removal and when the first entry is inserted.
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
  EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
  // The list is now c, a, b, and the removals below take it apart in that order.
  EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
  EXPECT_TRUE(IsListEmpty(&head));
  // Every call above took the lock and gave it back, along with the caller's level.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(lock, 0u);
}

TEST_F(MachineTest, InterlockedCountsAreAtomic) {
  volatile LONG count = 0;
  auto work = [&] {
    // Volatile alone wouldn't keep the two threads' read, add and write apart; the interlocked
    // call does.
    for (int i = 0; i < 50000; ++i) InterlockedIncrement(&count);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(count, 100000);
  // Decrement returns the new value, while the exchanges return the old one. In the compare form
  // the new value comes before the one compared with, so (9, 8) leaves 7 in place and (9, 7)
  // stores 9.
  EXPECT_EQ(InterlockedDecrement(&count), 99999);
  EXPECT_EQ(InterlockedExchange(&count, 7), 99999);
  EXPECT_EQ(InterlockedCompareExchange(&count, 9, 8), 7) << "no exchange: the value was not 8";
  EXPECT_EQ(InterlockedCompareExchange(&count, 9, 7), 7);
  EXPECT_EQ(count, 9);
  int target = 0;
  PVOID volatile pointer = nullptr;
  EXPECT_EQ(InterlockedExchangePointer(&pointer, &target), nullptr);
  EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &target);
}

}  // namespace
