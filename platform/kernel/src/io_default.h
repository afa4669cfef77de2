// The dispatch routine every major function of a new driver object starts with: the driver
// overrides the ones it handles in DriverEntry.
#pragma once

#include "kapi/kernel.h"

namespace kernel::io {

// Completes the request with STATUS_INVALID_DEVICE_REQUEST and returns that status.
NTSTATUS NTAPI IopInvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

}  // namespace kernel::io

using kernel::io::IopInvalidDeviceRequest;
