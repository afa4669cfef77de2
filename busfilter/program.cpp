/* Classification and programming of a child through its configuration registers: which kind
 * of device it is, the Command register of a hot-added adapter with its fast back-to-back
 * setting, and the Latency Timer and Cache Line Size after every start and return to D0.
 *
 * Resident: these run in completion routines, possibly at DISPATCH_LEVEL. They take no lock;
 * the sibling walks read the bus filter's child list as the PnP requests left it. */
#include "hotp.h"

/* Configuration header offsets. */
#define HOTP_PCI_VENDOR_ID 0x00
#define HOTP_PCI_DEVICE_ID 0x02
#define HOTP_PCI_COMMAND 0x04
#define HOTP_PCI_STATUS 0x06
#define HOTP_PCI_SUB_CLASS 0x0A
#define HOTP_PCI_BASE_CLASS 0x0B
#define HOTP_PCI_CACHE_LINE_SIZE 0x0C
#define HOTP_PCI_LATENCY_TIMER 0x0D

/* Command register bits the decisions look at. */
#define HOTP_COMMAND_IO_SPACE 0x0001
#define HOTP_COMMAND_MEMORY_SPACE 0x0002
#define HOTP_COMMAND_FAST_B2B_ENABLE 0x0200
/* Bits 0 to 9: the probe shows which of them the device implements. */
#define HOTP_COMMAND_PROBE 0x03FF

/* Status register: the device accepts fast back-to-back transactions to different targets. */
#define HOTP_STATUS_FAST_B2B_CAPABLE 0x0080

#define HOTP_CLASS_DISPLAY 0x03
#define HOTP_CLASS_BRIDGE 0x06
#define HOTP_SUBCLASS_HOST_BRIDGE 0x00
#define HOTP_SUBCLASS_PCI_BRIDGE 0x04

#define HOTP_LATENCY_TIMER 0x90   /* bus clocks */
#define HOTP_CACHE_LINE_SIZE 0x08 /* 32-bit words */

static NTSTATUS HotpReadConfig(PHOTP_CHILD_EXTENSION Extension, PVOID Buffer, ULONG Offset,
                               ULONG Length) {
  return HotpGetSetDeviceBusData(Extension, TRUE, Buffer, Offset, Length);
}

static NTSTATUS HotpWriteConfig(PHOTP_CHILD_EXTENSION Extension, PVOID Buffer, ULONG Offset,
                                ULONG Length) {
  return HotpGetSetDeviceBusData(Extension, FALSE, Buffer, Offset, Length);
}

/* The devices on the same bus segment that take part in the fast back-to-back decision: the
 * other children of the same bus filter, except bridges and the functions in the device's own
 * slot (the device itself among them). */
static BOOLEAN HotpIsFastB2bSibling(PHOTP_CHILD_EXTENSION Extension,
                                    PHOTP_CHILD_EXTENSION Candidate) {
  if (Candidate->DeviceFlags == HOTP_DEVICE_PCI_PCI_BRIDGE ||
      Candidate->DeviceFlags == HOTP_DEVICE_HOST_PCI_BRIDGE) {
    return FALSE;
  }
  return (BOOLEAN)(Candidate->UINumber != Extension->UINumber);
}

/* The first child of the bus filter's list, or NULL when it counts none. */
static PHOTP_CHILD_EXTENSION HotpFirstChild(PHOTP_CHILD_EXTENSION Extension) {
  PHOTP_BUS_EXTENSION Bus = Extension->BusExtension;
  return Bus->ChildDeviceCount != 0 ? Bus->ChildDevice : NULL;
}

ULONG HotpGetFastB2bSetting(PHOTP_CHILD_EXTENSION Extension) {
  PHOTP_CHILD_EXTENSION Sibling;
  USHORT Status = 0;
  BOOLEAN DeviceCapable;
  BOOLEAN SiblingsCapable = TRUE;
  ULONG Examined = 0;

  if (!NT_SUCCESS(HotpReadConfig(Extension, &Status, HOTP_PCI_STATUS, sizeof(Status)))) {
    return HOTP_FB2B_FAILED;
  }
  DeviceCapable = (BOOLEAN)((Status & HOTP_STATUS_FAST_B2B_CAPABLE) != 0);

  for (Sibling = HotpFirstChild(Extension); Sibling != NULL; Sibling = Sibling->NextChildDevice) {
    if (!HotpIsFastB2bSibling(Extension, Sibling)) {
      continue;
    }
    Status = 0;
    if (!NT_SUCCESS(HotpReadConfig(Sibling, &Status, HOTP_PCI_STATUS, sizeof(Status)))) {
      return HOTP_FB2B_FAILED;
    }
    Examined++;
    /* One target that cannot take it settles the question for the segment. */
    if ((Status & HOTP_STATUS_FAST_B2B_CAPABLE) == 0) {
      SiblingsCapable = FALSE;
      break;
    }
  }

  if (Examined == 0) {
    return DeviceCapable ? HOTP_FB2B_ENABLE : HOTP_FB2B_DISABLE;
  }
  if (!SiblingsCapable) {
    return HOTP_FB2B_DISABLE;
  }
  /* Every other target takes it but the new one does not: the others must stop using it. */
  return DeviceCapable ? HOTP_FB2B_ENABLE : HOTP_FB2B_CONFLICT;
}

NTSTATUS HotpResolveFastB2bConflict(PHOTP_CHILD_EXTENSION Extension) {
  PHOTP_CHILD_EXTENSION Sibling;
  USHORT Command;
  NTSTATUS Status = STATUS_SUCCESS;

  for (Sibling = HotpFirstChild(Extension); Sibling != NULL; Sibling = Sibling->NextChildDevice) {
    if (!HotpIsFastB2bSibling(Extension, Sibling)) {
      continue;
    }
    Command = 0;
    Status = HotpReadConfig(Sibling, &Command, HOTP_PCI_COMMAND, sizeof(Command));
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
    Command &= (USHORT)~HOTP_COMMAND_FAST_B2B_ENABLE;
    Status = HotpWriteConfig(Sibling, &Command, HOTP_PCI_COMMAND, sizeof(Command));
    if (!NT_SUCCESS(Status)) {
      return Status;
    }
  }
  return Status;
}

NTSTATUS HotpProgramPCI(PHOTP_CHILD_EXTENSION Extension) {
  USHORT Command = 0;
  USHORT VendorId = 0;
  USHORT DeviceId = 0;
  UCHAR BaseClass = 0;
  UCHAR SubClass = 0;
  NTSTATUS Status;

  Status = HotpReadConfig(Extension, &Command, HOTP_PCI_COMMAND, sizeof(Command));
  if (!NT_SUCCESS(Status)) {
    Extension->DeviceFlags = 0;
    return Status;
  }

  /* Failures of these reads are not looked at: a register that could not be read counts as 0. */
  HotpReadConfig(Extension, &VendorId, HOTP_PCI_VENDOR_ID, sizeof(VendorId));
  HotpReadConfig(Extension, &DeviceId, HOTP_PCI_DEVICE_ID, sizeof(DeviceId));
  Extension->VendorId = VendorId;
  Extension->DeviceId = DeviceId;
  HOTP_TRACE(4, "HotpProgramPCI - VendorId %lx, DeviceId %lx\n", (ULONG)VendorId, (ULONG)DeviceId);
  HotpReadConfig(Extension, &BaseClass, HOTP_PCI_BASE_CLASS, sizeof(BaseClass));
  HotpReadConfig(Extension, &SubClass, HOTP_PCI_SUB_CLASS, sizeof(SubClass));

  if (BaseClass == HOTP_CLASS_BRIDGE && SubClass == HOTP_SUBCLASS_PCI_BRIDGE) {
    HOTP_TRACE(4, "HotpProgramPCI - PCI/PCI bridge\n");
    Extension->DeviceFlags = HOTP_DEVICE_PCI_PCI_BRIDGE;
    return STATUS_SUCCESS;
  }
  if (BaseClass == HOTP_CLASS_BRIDGE && SubClass == HOTP_SUBCLASS_HOST_BRIDGE) {
    HOTP_TRACE(4, "HotpProgramPCI - Host/PCI bridge\n");
    Extension->DeviceFlags = HOTP_DEVICE_HOST_PCI_BRIDGE;
    return STATUS_SUCCESS;
  }
  /* Firmware turns decoding on for what it found at power-on; Bus Master alone does not count. */
  if ((Command & (HOTP_COMMAND_IO_SPACE | HOTP_COMMAND_MEMORY_SPACE)) != 0) {
    HOTP_TRACE(4, "HotpProgramPCI - device present at boot\n");
    Extension->DeviceFlags = HOTP_DEVICE_AT_BOOT;
    return STATUS_SUCCESS;
  }
  HOTP_TRACE(4, "HotpProgramPCI - hot added device\n");
  Extension->DeviceFlags = HOTP_DEVICE_HOT_ADDED;

  /* Display controllers and the other bridges are left as they came. */
  if (BaseClass == HOTP_CLASS_DISPLAY || BaseClass == HOTP_CLASS_BRIDGE) {
    return STATUS_SUCCESS;
  }

  /* Which of bits 0 to 9 does the device implement? Once the probe has been tried, Command is
   * written 0x0000 whatever happened, so that a failed probe never leaves the device decoding
   * at addresses nobody has assigned it yet. */
  Command = HOTP_COMMAND_PROBE;
  Status = HotpWriteConfig(Extension, &Command, HOTP_PCI_COMMAND, sizeof(Command));
  if (NT_SUCCESS(Status)) {
    Command = 0;
    Status = HotpReadConfig(Extension, &Command, HOTP_PCI_COMMAND, sizeof(Command));
  }
  {
    USHORT Off = 0;
    NTSTATUS OffStatus = HotpWriteConfig(Extension, &Off, HOTP_PCI_COMMAND, sizeof(Off));
    if (NT_SUCCESS(Status)) {
      Status = OffStatus;
    }
  }
  if (!NT_SUCCESS(Status)) {
    Extension->DeviceFlags = 0;
    return Status;
  }

  switch (HotpGetFastB2bSetting(Extension)) {
    case HOTP_FB2B_ENABLE:
      Command |= HOTP_COMMAND_FAST_B2B_ENABLE;
      HOTP_TRACE(4, "HotpProgramPCI - enable fast b2b\n");
      break;
    case HOTP_FB2B_DISABLE:
      Command &= (USHORT)~HOTP_COMMAND_FAST_B2B_ENABLE;
      HOTP_TRACE(4, "HotpProgramPCI - disable fast b2b\n");
      break;
    case HOTP_FB2B_CONFLICT:
      if (!NT_SUCCESS(HotpResolveFastB2bConflict(Extension))) {
        HOTP_TRACE(4, "HotpProgramPCI - fast b2b conflict unresolved\n");
        Extension->DeviceFlags = 0;
        return STATUS_UNSUCCESSFUL;
      }
      HOTP_TRACE(4, "HotpProgramPCI - fast b2b conflict resolved\n");
      Command &= (USHORT)~HOTP_COMMAND_FAST_B2B_ENABLE;
      break;
    default: /* HOTP_FB2B_FAILED */
      Extension->DeviceFlags = 0;
      return STATUS_UNSUCCESSFUL;
  }

  /* The bus driver turns decoding on when it starts the device. */
  Command &= (USHORT)~(HOTP_COMMAND_IO_SPACE | HOTP_COMMAND_MEMORY_SPACE);
  Status = HotpWriteConfig(Extension, &Command, HOTP_PCI_COMMAND, sizeof(Command));
  if (!NT_SUCCESS(Status)) {
    Extension->DeviceFlags = 0;
    return Status;
  }
  Extension->DeviceFlags |= HOTP_DEVICE_PROGRAMMED;
  return Status;
}

NTSTATUS HotpPostProgramPCI(PHOTP_CHILD_EXTENSION Extension) {
  UCHAR BaseClass = 0;
  UCHAR Value;
  NTSTATUS Status;

  if (Extension->DeviceFlags == HOTP_DEVICE_PCI_PCI_BRIDGE ||
      Extension->DeviceFlags == HOTP_DEVICE_HOST_PCI_BRIDGE) {
    HOTP_TRACE(4, "HotpPostProgramPCI - Config space not modified for HOST/PCI or PCI/PCI\n");
    return STATUS_SUCCESS;
  }

  /* A failed read leaves 0, which is neither class left alone. */
  HotpReadConfig(Extension, &BaseClass, HOTP_PCI_BASE_CLASS, sizeof(BaseClass));
  if (BaseClass == HOTP_CLASS_DISPLAY || BaseClass == HOTP_CLASS_BRIDGE) {
    HOTP_TRACE(4, "HotpPostProgramPCI - Config space not modified for BaseClass %lx\n",
               (ULONG)BaseClass);
    return STATUS_SUCCESS;
  }

  Value = HOTP_LATENCY_TIMER;
  Status = HotpWriteConfig(Extension, &Value, HOTP_PCI_LATENCY_TIMER, sizeof(Value));
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  HOTP_TRACE(4, "HotpPostProgramPCI - LatencyTimer(%lx) set for (VendorId %lx, DeviceId %lx)\n",
             (ULONG)HOTP_LATENCY_TIMER, (ULONG)Extension->VendorId, (ULONG)Extension->DeviceId);

  Value = HOTP_CACHE_LINE_SIZE;
  Status = HotpWriteConfig(Extension, &Value, HOTP_PCI_CACHE_LINE_SIZE, sizeof(Value));
  if (NT_SUCCESS(Status)) {
    HOTP_PRINT(4, "HotpPostProgramPCI - CacheLineSize(%lx) set for (VendorId %lx, DeviceId %lx)\n",
               (ULONG)HOTP_CACHE_LINE_SIZE, (ULONG)Extension->VendorId,
               (ULONG)Extension->DeviceId);
  }
  /* The line prints only when the write took; its break point is passed either way. */
  HOTP_BREAK(4);
  return Status;
}
