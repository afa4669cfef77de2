/*
 * Fails a request on the spot, whichever device it was sent to.
 */
#include "io_default.h"

namespace kernel::io {

NTSTATUS NTAPI IopInvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IofCompleteRequest(Irp, IO_NO_INCREMENT);
  // Not read back from Irp, which may be freed once completed.
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace kernel::io
