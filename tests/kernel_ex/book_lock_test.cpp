// The lock of the kernel's books, taken by several threads at once: every increment made under
// it survives (a lock that let two takers in at once, or let a taker in before the holder's
// writes were visible, loses some), and a guard's scope gives it back.
#include "book_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(BookLock, KeepsOutEveryOtherTakerWhileHeld) {
  kernel::detail::BookLock lock;
  // Two words changed apart under the lock: a taker let in early sees them differ.
  long count = 0, shadow = 0;
  bool torn = false;
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        if (count != shadow) torn = true;
        ++count;
        ++shadow;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count, long{kThreads} * kRounds);
  EXPECT_FALSE(torn);
  {
    std::unique_lock guard(lock);
    guard.unlock();
    guard.lock();
  }
  std::lock_guard again(lock);  // given back by each guard above
}

}  // namespace
