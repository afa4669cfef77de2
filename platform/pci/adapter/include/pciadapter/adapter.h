// The generic adapter driver: the function driver of every PCI function that is not a bridge.
// It attaches an FDO, starts after the bus driver has started the function, owns the stack's
// power policy, and passes everything else down.
#pragma once

#include "kapi/kernel.h"

namespace pci {

// The driver's entry, for kernel::CreateBuiltinDriver("adapter", AdapterDriverEntry).
NTSTATUS NTAPI AdapterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// The extension of an adapter FDO, for reports and tests.
struct AdapterExtension {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Pdo;
  PDEVICE_OBJECT LowerDevice;
  BOOLEAN Started;
};

}  // namespace pci
