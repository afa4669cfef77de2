/* Power requests of both kinds of filter. Resident: they may come at DISPATCH_LEVEL. Neither
 * filter takes part in power policy; each lets the next power request in before passing this
 * one down, and never in a completion routine. */
#include "hotp.h"

NTSTATUS HotpBusDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                              PHOTP_BUS_EXTENSION Extension) {
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

  HOTP_TRACE(4, "HotpBusDispatchPower - DevObj %lx MinorFunction %lx (Type %lx State %lx)\n",
             HOTP_ADDRESS(DeviceObject), (ULONG)Stack->MinorFunction,
             (ULONG)Stack->Parameters.Power.Type, (ULONG)Stack->Parameters.Power.State.DeviceState);

  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(Extension->LowerDevice, Irp);
}

/* A child watches for one event: its device set back to D0, after which Latency Timer and
 * Cache Line Size are written again, as after a start. */
NTSTATUS HotpChildDeviceDispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                      PHOTP_CHILD_EXTENSION Extension) {
  PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);

  HOTP_TRACE(4, "HotpChildDeviceDispatchPower - DevObj %lx MinorFunction %lx (Type %lx State %lx)\n",
             HOTP_ADDRESS(DeviceObject), (ULONG)Stack->MinorFunction,
             (ULONG)Stack->Parameters.Power.Type, (ULONG)Stack->Parameters.Power.State.DeviceState);

  if (Stack->MinorFunction == IRP_MN_SET_POWER && Stack->Parameters.Power.Type == DevicePowerState &&
      Stack->Parameters.Power.State.DeviceState == PowerDeviceD0) {
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, HotpPostProgramCompletion, Extension, TRUE, FALSE, FALSE);
    PoStartNextPowerIrp(Irp);
  } else {
    /* While this filter's own stack location is still the current one. */
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
  }
  return PoCallDriver(Extension->LowerDevice, Irp);
}
