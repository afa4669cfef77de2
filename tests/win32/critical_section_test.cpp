// Critical sections: one holder at a time, and the holder may enter again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32api/windows.h"

namespace {

TEST(CriticalSection, KeepsOtherThreadsOutUntilEveryEnterIsLeft) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);

  // The holder enters twice; another thread must not get in after the first Leave.
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  std::atomic<bool> other_inside{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    other_inside = true;
    LeaveCriticalSection(&section);
  });
  LeaveCriticalSection(&section);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_inside) << "one Leave for two Enters let another thread in";
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(other_inside);

  // A read-modify-write under the section from several threads loses nothing.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        EnterCriticalSection(&section);
        long seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        LeaveCriticalSection(&section);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8000);
  DeleteCriticalSection(&section);
}

}  // namespace
