// A machine for the targets that need one running: the kernel booted, the PCI bus driver over
// the hardware the target built, the platform's adapter driver, and ferrofilt on the root bus,
// as the simulator installs them, with nothing else (no ACPI, no service, no report).
#pragma once

#include "kapi/kernel.h"
#include "pcihw/machine.h"

namespace ferro::fuzz {

class BootedMachine {
 public:
  // Boots and powers on: the bus driver enumerates `hardware` and every driver starts. A lower
  // filter for every PCI-to-PCI bridge is created from `bridge_filter_entry` when one is given.
  explicit BootedMachine(pcihw::Machine& hardware, PDRIVER_INITIALIZE bridge_filter_entry = nullptr);
  // Shuts the kernel down; the hardware is the caller's.
  ~BootedMachine();
  BootedMachine(const BootedMachine&) = delete;
  BootedMachine& operator=(const BootedMachine&) = delete;

  // Waits until the PnP manager has nothing left to do. Whatever the hardware or a driver below
  // did, nothing may have stopped the machine or broken a rule the verifier watches: the run
  // aborts, naming it, when something did.
  void Settle();
  // Aborts unless ferrofilt holds no pool of its copies and scans (the "HOT " blocks): each is
  // freed or handed over by the time a request is done.
  void CheckScanPoolFreed();

 private:
  pcihw::Machine& hardware_;
};

// Ends the run with a message: the input showed a fault.
[[noreturn]] void Fault(const char* what);

}  // namespace ferro::fuzz
