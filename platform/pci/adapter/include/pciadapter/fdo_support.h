// What every function driver of a PCI function does alike, shared by the generic adapter driver
// and the PCI bus driver's bridge FDOs: sending a PnP request down and waiting for it, and owning
// the stack's power policy.
#pragma once

#include "kapi/kernel.h"

namespace pci {

// Sends the request (its current location copied to the next) to `lower` and waits until the
// drivers below have completed it; the request is then the caller's again, to finish with
// IofCompleteRequest. Returns the status the drivers below completed it with. PASSIVE_LEVEL.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

// The device state that follows a system state for a stack whose function driver owns power
// policy: working means D0, any sleeping or off state D3.
DEVICE_POWER_STATE DeviceStateForSystemState(SYSTEM_POWER_STATE state);

// IRP_MJ_POWER for a function driver that owns its stack's power policy. A system set-power
// request goes down first; once the drivers below have completed it, the device state that
// follows is requested from the top of the stack (PoRequestPowerIrp on `pdo`), and the system
// request is completed when that device request is done. Every other power request is passed
// down with PoStartNextPowerIrp and PoCallDriver. Resident: requests may come and complete at
// DISPATCH_LEVEL.
NTSTATUS DispatchPowerAsPolicyOwner(PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower, PIRP irp);

// Passes the request down unchanged (skip, call the lower driver).
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);

}  // namespace pci
