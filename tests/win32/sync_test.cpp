// Events, waits, threads and the last error, called as a program calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "machine.h"
#include "win32api/windows.h"

namespace {

using win32_test::Win32Machine;
using Sync = Win32Machine;

// Both kinds of event go through the same steps, and `manual` also picks the expected results: two
// threads woken for a manual-reset event, one for an auto-reset event.
TEST_F(Sync, AnAutoResetEventWakesOneWaiterAManualResetEventWakesAllAndStaysSet) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    HANDLE event = CreateEventW(nullptr, manual, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::atomic<int> woken{0};
    // Adds 1 for a satisfied wait and 0 for a timeout. The 400 ms limit lets the thread that
    // misses the auto-reset event return, so that both joins finish.
    std::thread a([&] { woken += WaitForSingleObject(event, 400) == WAIT_OBJECT_0; });
    std::thread b([&] { woken += WaitForSingleObject(event, 400) == WAIT_OBJECT_0; });
    // Gives both threads time to block first, so that SetEvent has waiters to wake and isn't
    // merely found set later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(SetEvent(event));
    a.join();
    b.join();
    EXPECT_EQ(woken, manual ? 2 : 1);
    // After the waits, a manual-reset event is still set; an auto-reset one was consumed.
    EXPECT_EQ(WaitForSingleObject(event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST_F(Sync, WaitForMultipleObjectsReportsTheLowestSignalledOrWaitsForAll) {
  // Manual-reset events, so a successful wait leaves them set and the later waits see the same
  // state.
  HANDLE events[3];
  for (auto& event : events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  // Events 2 and 1 are set, in that order. The result is index 1, so position in the array decides
  // and not the order of setting.
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Event 0 is still unset, so a wait for all times out until the SetEvent below.
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
  for (auto& event : events) CloseHandle(event);
}

TEST_F(Sync, BadWaitsFailWithTheReason) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Two entries serve all the cases. The oversized count must therefore be refused before the
  // handles are read, as the array is far shorter than it claims.
  HANDLE twice[] = {event, event};
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"more than the maximum", MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"the same object twice, for all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case expects the same error, so one left over from the case before would hide a call
    // that sets none.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x7777), 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));  // closed already
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Named"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

// Hands its parameter back as the exit code, so the test can tell that both the argument and the
// result got through: 42 in, 42 out.
DWORD WINAPI ReturnsItsParameter(LPVOID parameter) {
  return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(parameter));
}

TEST_F(Sync, AThreadsHandleIsSignalledAtItsEndAndASuspendedThreadWaitsForResume) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReturnsItsParameter, reinterpret_cast<LPVOID>(42),
                               CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);  // still suspended
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // ResumeThread returns the suspend count from before the call: 1 means suspended once, so the
  // thread now runs.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Shared with the thread through this variable, as its parameter is null. It must be initialised
// before the thread starts and deleted only after the thread has ended.
CRITICAL_SECTION shared_section;

// Can return only after it has owned the section, so a signalled thread handle proves that it got
// in.
DWORD WINAPI EntersTheSection(LPVOID) {
  EnterCriticalSection(&shared_section);
  LeaveCriticalSection(&shared_section);
  return 7;
}

TEST_F(Sync, AThreadWaitingToEnterACriticalSectionCountsAsBlocked) {
  InitializeCriticalSection(&shared_section);
  // Taken before the thread exists, so the thread can't slip through first.
  EnterCriticalSection(&shared_section);
  HANDLE thread = CreateThread(nullptr, 0, EntersTheSection, nullptr, 0, nullptr);
  // Quiet while it waits for the section; it runs on once the section is left.
  EXPECT_TRUE(win32::WaitForQuiescence(2000));
  // Quiescence alone could also mean that the thread had ended; the timeout shows that it is still
  // blocked.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  LeaveCriticalSection(&shared_section);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  CloseHandle(thread);
  DeleteCriticalSection(&shared_section);
}

TEST_F(Sync, EachThreadKeepsItsOwnLastError) {
  SetLastError(11);
  std::thread other([] {
    EXPECT_EQ(GetLastError(), 0u);  // a new thread starts without one
    SetLastError(22);
    EXPECT_EQ(GetLastError(), 22u);
  });
  // Joined before the last check, so the other thread has already stored its 22 when this one
  // still reads 11.
  other.join();
  EXPECT_EQ(GetLastError(), 11u);
}

TEST_F(Sync, InjectedFailuresFailTheNextCallsWithTheirError) {
  // The count of 2 covers the next two calls; the third succeeds with nothing to switch off in
  // between.
  win32::FailCalls("CreateEventW", 2, ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
  HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(third, nullptr);
  CloseHandle(third);
  // An unknown routine name is refused while the failure is being set up, so a misspelt name can't
  // pass unnoticed.
  EXPECT_THROW(win32::FailCalls("NoSuchRoutine"), std::invalid_argument);
}

}  // namespace
