// The power calls drivers make: PoCallDriver (a dispatch that remembers which devices a power
// request reached), PoStartNextPowerIrp, PoSetPowerState (recorded) and PoRequestPowerIrp.
//
// The verifier's rule for QUERY_POWER and SET_POWER: every device a request was sent to with
// PoCallDriver calls PoStartNextPowerIrp for it exactly once, while the request's current
// location is that device's own (in its dispatch routine, or in its completion routine). A second
// call stops the machine at once; a missing one when the completion leaves the top device's
// location (before the requester's own completion routine runs).
#include <map>
#include <memory>
#include <vector>

#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "kernel/irql.h"
#include "kernel/power.h"
#include "kernel/system.h"
#include "power_mgr.h"

namespace kernel {
namespace io {
namespace {

// DRIVER_POWER_STATE_FAILURE's first parameter for a system power request completed without
// PoStartNextPowerIrp, as the platform's power manager of this generation raises it.
constexpr uint32_t kStartNextPowerMissing = 0x500;

// What PoRequestPowerIrp's own completion routine needs.
struct RequestContext {
  PDEVICE_OBJECT device;
  PDEVICE_OBJECT top;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE completion;
  PVOID context;
};

struct PowerState {
  std::mutex lock;
  std::vector<PowerStateRecord> calls;
  std::map<PDEVICE_OBJECT, std::pair<ULONG, ULONG>> states;  // system, device
  PowerHooks hooks;
  // Requests made by PoRequestPowerIrp that have not completed yet; a machine stopped by a bug
  // check leaves some behind, which the next Boot or the Shutdown lets go of.
  std::map<RequestContext*, std::unique_ptr<RequestContext>> requests;
};
PowerState power;

NTSTATUS NTAPI RequestedIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<RequestContext*>(context);
  std::function<void(PIRP, NTSTATUS)> done;
  {
    std::lock_guard guard(power.lock);
    done = power.hooks.requested_done;
  }
  if (done) done(irp, irp->IoStatus.Status);
  if (request->completion != nullptr) {
    RoutineScope scope(reinterpret_cast<const void*>(request->completion));
    request->completion(request->device, request->minor, request->state, request->context,
                        &irp->IoStatus);
  }
  ObDereferenceObject(request->top);
  {
    std::lock_guard guard(power.lock);
    power.requests.erase(request);
  }
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// The platform's own check: a device that let a power request complete without calling
// PoStartNextPowerIrp would hold back every later request of its kind.
void CheckPowerCompletion(PIRP, const IrpHeader& header, const void* caller) {
  for (int i = 0; i < header.power_devices; ++i) {
    if (header.power[i].start_next_calls == 0) {
      RaiseBugCheckAt(caller, bugcode::DRIVER_POWER_STATE_FAILURE, kStartNextPowerMissing, 0,
                      StableAddress(header.power[0].device), StableAddress(header.power[i].device),
                      "a power IRP completed without PoStartNextPowerIrp from the driver of "
                      "one of the devices it was sent to");
    }
  }
}

NTSTATUS SendPower(PDEVICE_OBJECT device, PIRP irp, const void* caller) {
  if (device == nullptr || IoGetNextIrpStackLocation(irp)->MajorFunction != IRP_MJ_POWER) {
    return CallDriver(device, irp, caller, true);
  }
  if (device->Flags & DO_POWER_PAGABLE) {
    if (CurrentIrql() > PASSIVE_LEVEL) {
      NoteHeld(irp);
      power::detail::SendLater(device, irp);
      return STATUS_PENDING;
    }
    return CallDriver(device, irp, caller, true);
  }
  const uint8_t irql = CurrentIrql();
  IrqlScope raised(irql < DISPATCH_LEVEL ? DISPATCH_LEVEL : irql);
  return CallDriver(device, irp, caller, true);
}

void NoteHeld(PIRP irp) {
  std::lock_guard guard(IrpLock());
  IrpHeader* header = FindIrp(irp);
  if (header == nullptr) return;
  const CHAR index = static_cast<CHAR>(irp->CurrentLocation - 1);
  header->held_locations |= uint64_t{1} << (index & 63);
  for (DispatchRecord& record : header->dispatches) {
    if (record.id != 0 && record.location == index && !record.unwound) record.held_below = true;
  }
}

void ResetPower() {
  std::lock_guard guard(power.lock);
  power.calls.clear();
  power.states.clear();
  power.requests.clear();
}

}  // namespace io

std::vector<PowerStateRecord> PowerStateCalls() {
  std::lock_guard guard(io::power.lock);
  return io::power.calls;
}

void SetPowerHooks(PowerHooks hooks) {
  std::lock_guard guard(io::power.lock);
  io::power.hooks = std::move(hooks);
}

}  // namespace kernel

using namespace kernel;

extern "C" {

// One request of a kind at a time for each device object: a second one waits (STATUS_PENDING)
// until the driver of the device calls PoStartNextPowerIrp for the first.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  bool live;
  {
    std::lock_guard guard(io::IrpLock());
    live = io::FindIrp(Irp) != nullptr && Irp->CurrentLocation > 1;
  }
  if (live && DeviceObject != nullptr) {
    io::ReportPowerMismatch(DeviceObject);
    if (!power::detail::Admit(DeviceObject, Irp)) {
      io::NoteHeld(Irp);
      return STATUS_PENDING;
    }
  }
  return io::SendPower(DeviceObject, Irp, __builtin_return_address(0));
}

void PoStartNextPowerIrp(PIRP Irp) {
  const void* caller = __builtin_return_address(0);
  std::function<void(PIRP)> start_next;
  PDEVICE_OBJECT released = nullptr;
  {
    std::lock_guard guard(io::IrpLock());
    io::IrpHeader* header = io::FindIrp(Irp);
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    released = header != nullptr ? device : nullptr;
    if (header != nullptr && device != nullptr) {
      for (int i = 0; i < header->power_devices; ++i) {
        io::PowerDispatch& dispatch = header->power[i];
        if (dispatch.device != device) continue;
        if (++dispatch.start_next_calls > 1 && io::VerifierOn()) {
          RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                          io::violation::StartNextPowerTwice, StableAddress(Irp),
                          StableAddress(device), 0,
                          "PoStartNextPowerIrp called twice for one power IRP");
        }
        break;
      }
    }
  }
  if (released != nullptr) power::detail::Release(released, Irp);
  {
    std::lock_guard guard(io::power.lock);
    start_next = io::power.hooks.start_next;
  }
  if (start_next) start_next(Irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                            POWER_STATE State) {
  std::lock_guard guard(io::power.lock);
  auto [it, fresh] = io::power.states.try_emplace(
      DeviceObject, std::pair<ULONG, ULONG>{PowerSystemWorking, PowerDeviceD0});
  ULONG& slot = Type == SystemPowerState ? it->second.first : it->second.second;
  const ULONG previous = slot;
  slot = Type == SystemPowerState ? static_cast<ULONG>(State.SystemState)
                                  : static_cast<ULONG>(State.DeviceState);
  const uint64_t sequence = NextSequence();  // taken whether the call is kept or not
  if (KeepsRecords(records::Power)) {
    io::power.calls.push_back(PowerStateRecord{CurrentStep(), DeviceObject, Type, slot, previous, sequence});
  }
  POWER_STATE answer;
  if (Type == SystemPowerState) {
    answer.SystemState = static_cast<SYSTEM_POWER_STATE>(previous);
  } else {
    answer.DeviceState = static_cast<DEVICE_POWER_STATE>(previous);
  }
  (void)fresh;
  return answer;
}

// A device power request for the top of the device's stack, with one location of the I/O
// manager's own above it for the completion that calls the requester back and frees the IRP.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                           POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                           PVOID Context, PIRP *Irp) {
  if (Irp != nullptr) *Irp = nullptr;
  if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
      MinorFunction != IRP_MN_WAIT_WAKE) {
    return STATUS_INVALID_PARAMETER;
  }
  if (io::ShouldFail(Fault::Irp, __builtin_return_address(0))) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
  PIRP irp = io::AllocateIrp(static_cast<CCHAR>(top->StackSize + 1), false);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoSetNextIrpStackLocation(irp);
  IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
  auto owned = std::make_unique<io::RequestContext>(io::RequestContext{
      DeviceObject, top, MinorFunction, PowerState, CompletionFunction, Context});
  io::RequestContext* request = owned.get();
  {
    std::lock_guard guard(io::power.lock);
    io::power.requests.emplace(request, std::move(owned));
  }
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = MinorFunction;
  if (MinorFunction == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = PowerState.SystemState;
  } else {
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetCompletionRoutine(irp, io::RequestedIrpDone, request, TRUE, TRUE, TRUE);
  if (Irp != nullptr) *Irp = irp;
  std::function<void(PDEVICE_OBJECT, PIRP)> send;
  {
    std::lock_guard guard(io::power.lock);
    send = io::power.hooks.send_requested;
  }
  if (send) {
    send(top, irp);
  } else {
    PoCallDriver(top, irp);
  }
  return STATUS_PENDING;
}

}  // extern "C"
