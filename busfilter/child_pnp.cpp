/* PnP requests that reach a child device filter. */
#include "hotp.h"

HOTP_PAGED NTSTATUS HotpChildDeviceDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                               PHOTP_CHILD_EXTENSION Extension) {
  PAGED_CODE();

  HOTP_TRACE(3, "HotpChildDeviceDispatchPnp: DevObj 0x%x (013000) IRP 0x%x\n",
             HOTP_ADDRESS(DeviceObject), (ULONG)IoGetCurrentIrpStackLocation(Irp)->MinorFunction);

  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}
