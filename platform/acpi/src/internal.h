// What the ACPI driver's sources share.
#pragma once

#include "acpi/acpidriver.h"
#include "acpiapi/acpi.h"

namespace acpi {

enum class NodeKind : ULONG { Root = 0x52697041, Controller = 0x43697041 };  // "ApiR", "ApiC"

// The extension of both PDOs.
struct PdoExtension {
  NodeKind kind;
  PDEVICE_OBJECT self;
};

PdoExtension* ExtensionOf(PDEVICE_OBJECT device);

// Answers a query for the standard interface on the controller; STATUS_NOT_SUPPORTED for any
// other interface, which the PDO then completes as it came.
NTSTATUS QueryStandardInterface(PDEVICE_OBJECT controller, PIO_STACK_LOCATION stack);

// The driver's state is the machine's: forgotten at every Boot.
void ResetState();

}  // namespace acpi
