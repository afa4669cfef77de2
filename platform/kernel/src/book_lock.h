// The lock of the kernel's own books (the IRP table, the device namespace, the fault points, the
// arena): held for a few dozen instructions at a time, never while driver code runs or a thread
// waits, and taken at nearly every call a driver makes. A pthread mutex costs about ninety
// instructions a lock and unlock on i386; this costs about a tenth of that. A taker that finds it
// held gives way to the holder instead of spinning. Valgrind's thread checkers are told the
// order each hand-over makes, as for the platform's spin locks.
#pragma once

#include <atomic>
#include <thread>

#include "race_annotations.h"

namespace kernel::detail {

class BookLock {
 public:
  // The flag itself is the synchronisation: the thread checkers are told to leave it be.
  BookLock() { ANNOTATE_BENIGN_RACE_SIZED(&held_, sizeof held_, "book lock flag"); }
  BookLock(const BookLock&) = delete;
  BookLock& operator=(const BookLock&) = delete;

  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    ANNOTATE_HAPPENS_AFTER(this);
  }
  void unlock() {
    ANNOTATE_HAPPENS_BEFORE(this);
    held_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace kernel::detail
