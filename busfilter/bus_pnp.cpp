/* PnP requests that reach a bus filter. */
#include "hotp.h"

HOTP_PAGED NTSTATUS HotpBusDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                       PHOTP_BUS_EXTENSION Extension) {
  PAGED_CODE();

  HOTP_TRACE(3, "HotpBusDispatchPnp: DevObj 0x%x IRP 0x%x\n", HOTP_ADDRESS(DeviceObject),
             (ULONG)IoGetCurrentIrpStackLocation(Irp)->MinorFunction);

  IoSkipCurrentIrpStackLocation(Irp);
  return IofCallDriver(Extension->LowerDevice, Irp);
}
