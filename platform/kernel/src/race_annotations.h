// What the platform's own synchronisation (spin locks and interlocked operations are atomics,
// not pthread primitives) tells valgrind's thread checkers, so that they see the orderings the
// platform guarantees. Outside valgrind each is a handful of instructions that do nothing.
#pragma once

#include <valgrind/drd.h>

namespace kernel::detail {

// Runs an atomic read-modify-write at `address` (an interlocked exchange or count) as what it
// is: ordered with every other such operation there.
template <class Operation>
auto OrderedAt(const volatile void* address, Operation operation) {
  ANNOTATE_HAPPENS_BEFORE(address);
  auto result = operation();
  ANNOTATE_HAPPENS_AFTER(address);
  return result;
}

}  // namespace kernel::detail
