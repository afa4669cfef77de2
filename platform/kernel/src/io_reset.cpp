// The I/O manager forgets the previous machine at Boot, and lets go of its objects at Shutdown
// while the arena is still mapped.
#include "io_internal.h"
#include "kernel/system.h"

namespace kernel::io {
namespace {

void ResetAll() {
  ResetIrps();
  ResetDevices();
  ResetFaults();
  ResetPower();
  ResetPnpCalls();
  ResetCancel();
}

// Registered from a static initialiser: system.cpp keeps its hook lists function-local for this.
[[maybe_unused]] const bool registered = [] {
  OnBoot(&ResetAll);
  OnShutdown(&ResetAll);
  return true;
}();

}  // namespace

bool VerifierOn() { return CurrentSettings().verifier; }

}  // namespace kernel::io
