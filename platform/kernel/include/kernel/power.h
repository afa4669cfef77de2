// The I/O manager's side of power: what PoSetPowerState was told, and the seam through which the
// power manager takes over the sending of power requests.
#pragma once

#include <functional>
#include <vector>

#include "kapi/kernel.h"

namespace kernel {

struct PowerStateRecord {
  int step = -1;
  PDEVICE_OBJECT device = nullptr;
  POWER_STATE_TYPE type = DevicePowerState;
  ULONG state = 0;     // the SYSTEM_POWER_STATE or DEVICE_POWER_STATE set
  ULONG previous = 0;  // what PoSetPowerState returned
  uint64_t sequence = 0;  // NextSequence() when it was called
};
// Every PoSetPowerState call since Boot, in call order. A device starts in PowerDeviceD0 and
// PowerSystemWorking. Kept with records::Power (system.h).
std::vector<PowerStateRecord> PowerStateCalls();

// Set by the power manager; without them the I/O manager sends requests itself at once.
struct PowerHooks {
  // A request PoRequestPowerIrp built for the top of a stack: the power manager sends it (now or
  // once the stack's previous request of the kind is done) with PoCallDriver.
  std::function<void(PDEVICE_OBJECT top, PIRP irp)> send_requested;
  // A driver called PoStartNextPowerIrp for the request.
  std::function<void(PIRP irp)> start_next;
  // A request PoRequestPowerIrp built has completed with this status (before it is freed).
  std::function<void(PIRP irp, NTSTATUS status)> requested_done;
};
void SetPowerHooks(PowerHooks hooks);

}  // namespace kernel
