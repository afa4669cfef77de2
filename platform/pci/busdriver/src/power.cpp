// Power requests: a function's PDO sets the function's power state in the hardware; a bridge's
// FDO owns its stack's power policy; the root bus passes power through to its PDO.
// Resident: requests may come and complete at DISPATCH_LEVEL.
#include "internal.h"
#include "pciadapter/fdo_support.h"

namespace pci {
namespace {

bool IsDeviceState(DEVICE_POWER_STATE state) {
  return state >= PowerDeviceD0 && state <= PowerDeviceD3;
}

// A request a PDO does not act on: system requests and queries succeed (the stack's policy
// owner decides), wake is not supported.
NTSTATUS CompleteOtherPowerRequest(PIRP irp) {
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_SET_POWER:
    case IRP_MN_QUERY_POWER:
      return CompletePowerRequest(irp, STATUS_SUCCESS);
    case IRP_MN_WAIT_WAKE:
      return CompletePowerRequest(irp, STATUS_NOT_SUPPORTED);
    default:
      return CompletePowerRequest(irp, irp->IoStatus.Status);
  }
}

bool IsDeviceSetPower(PIO_STACK_LOCATION stack) {
  return stack->MinorFunction == IRP_MN_SET_POWER &&
         stack->Parameters.Power.Type == DevicePowerState;
}

}  // namespace

NTSTATUS DispatchPdoPower(PciPdoExtension* pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (!IsDeviceSetPower(stack)) return CompleteOtherPowerRequest(irp);
  POWER_STATE state = stack->Parameters.Power.State;
  if (!IsDeviceState(state.DeviceState)) return CompletePowerRequest(irp, STATUS_INVALID_PARAMETER);
  // Going down, the power manager learns of it first; coming up, once the function is powered.
  if (state.DeviceState != PowerDeviceD0) PoSetPowerState(pdo->Self, DevicePowerState, state);
  hw::SetPowerState(pdo->Function, state.DeviceState);
  pdo->DevicePowerState = state.DeviceState;
  if (state.DeviceState == PowerDeviceD0) PoSetPowerState(pdo->Self, DevicePowerState, state);
  return CompletePowerRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchRootPdoPower(PciRootPdoExtension* root, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (!IsDeviceSetPower(stack)) return CompleteOtherPowerRequest(irp);
  POWER_STATE state = stack->Parameters.Power.State;
  if (!IsDeviceState(state.DeviceState)) return CompletePowerRequest(irp, STATUS_INVALID_PARAMETER);
  root->DevicePowerState = state.DeviceState;
  PoSetPowerState(root->Self, DevicePowerState, state);
  return CompletePowerRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchFdoPower(PciFdoExtension* fdo, PIRP irp) {
  if (!fdo->IsRoot) return DispatchPowerAsPolicyOwner(fdo->StackPdo, fdo->LowerDevice, irp);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(fdo->LowerDevice, irp);
}

}  // namespace pci
