/* IRP_MN_FILTER_RESOURCE_REQUIREMENTS on a bus filter: the windows of a hot-added bridge. */
#include "hotp.h"

HOTP_PAGED NTSTATUS HotpFilterResourceRequirements(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                   PHOTP_BUS_EXTENSION BusExtension) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  UNREFERENCED_PARAMETER(BusExtension);
  return STATUS_SUCCESS;
}
