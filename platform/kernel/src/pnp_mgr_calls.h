// The PnP manager's side of the calls drivers make: the I/O manager forwards
// IoInvalidateDeviceRelations and IoReportTargetDeviceChangeAsynchronous here. Both may be
// called at up to DISPATCH_LEVEL from any thread; they validate, copy and queue, never wait.
#pragma once

#include "kapi/kernel.h"

namespace kernel::pnp::detail {

void InvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type);
NTSTATUS ReportTargetDeviceChange(PDEVICE_OBJECT pdo, PVOID notification,
                                  PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context);

}  // namespace kernel::pnp::detail
