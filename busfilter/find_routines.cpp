/* The root bus's configuration routines, borrowed from the PCI bus driver.
 *
 * The scan behind a bridge has to reach functions that have no PDO yet and the bridges above
 * it, by bus number and slot; a child's standard bus interface only reaches its own function.
 * The PCI bus driver's routines for its root bus reach every function of the hierarchy, so they
 * are found once by walking its extensions up from a bridge's PDO, and kept for good. */
#include "scan.h"

/* Resident: null until the first successful walk, never cleared. */
HOTP_PCI_CONFIG_ROUTINE HotpPciReadConfig = NULL;
HOTP_PCI_CONFIG_ROUTINE HotpPciWriteConfig = NULL;

HOTP_PAGED PVOID HotpPciParentFdoExtension(PDEVICE_OBJECT Pdo) {
  PAGED_CODE();
  PVOID PdoExtension;
  PVOID FdoExtension;

  if (Pdo == NULL || Pdo->DeviceExtension == NULL) {
    return NULL;
  }
  PdoExtension = Pdo->DeviceExtension;
  if (HOTP_PCI_FIELD(PdoExtension, HOTP_PCI_EXTENSION_TYPE_OFFSET, ULONG) !=
      HOTP_PCI_PDO_EXTENSION_TYPE) {
    return NULL;
  }
  FdoExtension = HOTP_PCI_FIELD(PdoExtension, HOTP_PCI_PDO_PARENT_OFFSET, PVOID);
  if (FdoExtension == NULL ||
      HOTP_PCI_FIELD(FdoExtension, HOTP_PCI_EXTENSION_TYPE_OFFSET, ULONG) !=
          HOTP_PCI_FDO_EXTENSION_TYPE) {
    return NULL;
  }
  return FdoExtension;
}

HOTP_PAGED BOOLEAN HotpFindPciConfigRoutines(PDEVICE_OBJECT BusPdo) {
  PAGED_CODE();
  PVOID FdoExtension;
  PVOID RootExtension;
  PPCI_BUS_INTERFACE_STANDARD Interface;

  if (HotpPciReadConfig != NULL && HotpPciWriteConfig != NULL) {
    return TRUE;
  }

  FdoExtension = HotpPciParentFdoExtension(BusPdo);
  if (FdoExtension == NULL) {
    return FALSE;
  }
  RootExtension = HOTP_PCI_FIELD(FdoExtension, HOTP_PCI_FDO_ROOT_OFFSET, PVOID);
  if (RootExtension == NULL) {
    return FALSE;
  }
  Interface = HOTP_PCI_FIELD(RootExtension, HOTP_PCI_FDO_INTERFACE_OFFSET,
                             PPCI_BUS_INTERFACE_STANDARD);
  if (Interface == NULL || Interface->ReadConfig == NULL || Interface->WriteConfig == NULL) {
    return FALSE;
  }

  /* The routines take the bus number as a byte; every call passes it at full argument width,
   * which on this target is the same stack slot. */
  HotpPciReadConfig = Interface->ReadConfig;
  HotpPciWriteConfig = Interface->WriteConfig;
  return TRUE;
}
