// Sending a request down a stack (IofCallDriver) and completing it back up (IofCompleteRequest),
// with the verifier's checks on both, the trace of dispatches, and the I/O manager's own
// synchronous requests.
#include <memory>
#include <string>
#include <vector>

#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "kernel/findings.h"
#include "kernel/iomgr.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/system.h"
#include "power_mgr.h"

namespace kernel {
namespace io {
namespace {

std::mutex trace_lock;
std::vector<IrpTraceEntry> trace;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

[[noreturn]] void Violation(const void* caller, uint32_t kind, uint32_t p2, uint32_t p3,
                            uint32_t p4, const std::string& text) {
  RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, kind, p2, p3, p4, text);
}

// The entry's index, or one past any index when the machine keeps no trace (the dispatch still
// takes its sequence number, so that the numbering is the same whatever is kept).
std::size_t BeginTrace(PDEVICE_OBJECT device, PIRP irp, const IO_STACK_LOCATION& location) {
  if (!KeepsRecords(records::IrpTrace)) {
    NextSequence();
    return SIZE_MAX;
  }
  IrpTraceEntry entry;
  entry.step = CurrentStep();
  entry.device = device;
  entry.driver = DriverModuleName(device->DriverObject);
  entry.major = location.MajorFunction;
  entry.minor = location.MinorFunction;
  entry.irp = irp;
  entry.status = STATUS_PENDING;
  entry.sequence = NextSequence();
  std::lock_guard guard(trace_lock);
  trace.push_back(std::move(entry));
  return trace.size() - 1;
}

void EndTrace(std::size_t index, NTSTATUS status) {
  if (index == SIZE_MAX) return;  // no trace kept
  std::lock_guard guard(trace_lock);
  if (index < trace.size()) trace[index].status = status;
}

// A new machine starts with an empty trace; the previous machine's trace stays readable until
// then, so its report can be written after it shut down.
void ClearTrace() {
  std::lock_guard guard(trace_lock);
  trace.clear();
}
[[maybe_unused]] const bool trace_registered = [] {
  OnBoot(&ClearTrace);
  return true;
}();

bool WantsRoutine(const IO_STACK_LOCATION& location, const IRP& irp) {
  const NTSTATUS status = irp.IoStatus.Status;
  return (NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(status) && (location.Control & SL_INVOKE_ON_ERROR)) ||
         (irp.Cancel && (location.Control & SL_INVOKE_ON_CANCEL));
}

// Runs one completion routine with the IRP handed to its driver (its state says so already).
NTSTATUS CallCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                               PDEVICE_OBJECT upper_device) {
  RoutineScope scope(reinterpret_cast<const void*>(routine));
  return routine(upper_device, irp, context);
}

// The routine returned `status`, not STATUS_MORE_PROCESSING_REQUIRED, so the unwind goes on: the
// IRP must still be the one it was given, still in its hands. Call with IrpLock held.
void TakeBackFromRoutineLocked(PIRP irp, PIO_COMPLETION_ROUTINE routine, uint32_t serial,
                               NTSTATUS status) {
  IrpHeader* header = FindIrp(irp);
  if (header == nullptr || header->serial != serial) {
    RaiseBugCheckAt(reinterpret_cast<const void*>(routine),
                    bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                    violation::FreedWithoutMoreProcessing, StableAddress(irp), 0, 0,
                    "a completion routine freed the IRP and returned " + Hex(status) +
                        " instead of STATUS_MORE_PROCESSING_REQUIRED");
  }
  if (header->state != IrpState::InCompletionRoutine) {
    RaiseBugCheckAt(reinterpret_cast<const void*>(routine),
                    bugcode::MULTIPLE_IRP_COMPLETE_REQUESTS, StableAddress(irp), 0, 0, 0,
                    "a completion routine completed the IRP again and let the unwind go on");
  }
  header->state = IrpState::Completing;
}

// A dispatch whose routine returned and whose location the completion unwound past: what it
// returned must agree with the location's pending mark.
struct PendingFinding {
  const char* rule = nullptr;
  std::string routine;
  PDEVICE_OBJECT device = nullptr;
  std::string text;
};

void Judge(const DispatchRecord& record, std::vector<PendingFinding>& found) {
  if (record.marked && !record.returned_pending) {
    found.push_back({rule::PendingNotReturned, DescribeRoutine(record.routine), record.device,
                     "the dispatch routine marked the IRP pending and returned another status "
                     "than STATUS_PENDING"});
  } else if (!record.marked && record.returned_pending) {
    found.push_back({rule::PendingNotMarked, DescribeRoutine(record.routine), record.device,
                     "the dispatch routine returned STATUS_PENDING without marking the IRP "
                     "pending"});
  }
}

void Report(const std::vector<PendingFinding>& found) {
  for (const PendingFinding& f : found) ReportFindingIn(f.routine, f.rule, f.device, f.text);
}

// The unwind leaves `location` (its index): its pending mark is final for the dispatches that
// had it. Call with IrpLock held; returns whether the request counts as pending there.
bool LeaveLocation(IrpHeader& header, CHAR index, bool marked, std::vector<PendingFinding>& found) {
  const uint64_t bit = uint64_t{1} << (index & 63);
  const bool held = (header.held_locations & bit) != 0;
  header.held_locations &= ~bit;
  for (DispatchRecord& record : header.dispatches) {
    if (record.id == 0 || record.location != index || record.unwound) continue;
    record.unwound = true;
    record.marked = marked || record.held_below;
    if (record.returned) {
      Judge(record, found);
      record = DispatchRecord{};
    }
  }
  return marked || held;
}

// The unwind has just left a location: the top one a power request was sent to, maybe. Every
// device it went to must have called PoStartNextPowerIrp by now (checked on the copy this
// takes, outside the lock); then the request no longer holds back the next one for any of them.
// Call with IrpLock held.
std::unique_ptr<IrpHeader> LeavesPowerTopLocked(PIRP irp, IrpHeader& header) {
  if (!header.needs_start_next || irp->CurrentLocation - 1 != header.power_top_location) {
    return nullptr;
  }
  header.needs_start_next = false;
  return std::make_unique<IrpHeader>(header);
}

void CheckPowerOnLeaving(PIRP irp, const IrpHeader& copy, const void* caller) {
  if (VerifierOn()) CheckPowerCompletion(irp, copy, caller);
  power::detail::ReleaseAll(irp);
}

// Records a dispatch about to be made; returns its id. Call with IrpLock held.
uint32_t BeginDispatch(IrpHeader& header, CHAR location, const void* routine,
                       PDEVICE_OBJECT device) {
  DispatchRecord* slot = &header.dispatches[0];
  for (DispatchRecord& record : header.dispatches) {
    if (record.id == 0) {
      slot = &record;
      break;
    }
    if (record.id < slot->id) slot = &record;  // all taken: the oldest gives way
  }
  *slot = DispatchRecord{};
  header.last_end_location = 0;  // what returns next is this dispatch or one inside it
  slot->id = header.next_dispatch_id++;
  slot->location = location;
  slot->routine = routine;
  slot->device = device;
  return slot->id;
}

// The dispatch routine returned `status`.
void EndDispatch(PIRP irp, uint32_t serial, uint32_t id, NTSTATUS status) {
  std::vector<PendingFinding> found;
  {
    std::lock_guard guard(IrpLock());
    IrpHeader* header = FindIrp(irp);
    if (header == nullptr || header->serial != serial) return;  // completed and freed already
    for (DispatchRecord& record : header->dispatches) {
      if (record.id != id) continue;
      // A driver that skipped its location and returns what the driver below returned only
      // passes that driver's answer on: the one below answers for the mark.
      const bool passed_on = header->last_end_location == record.location &&
                             header->last_end_status == status;
      header->last_end_location = record.location;
      header->last_end_status = status;
      if (passed_on) {
        record = DispatchRecord{};
        break;
      }
      record.returned = true;
      record.returned_pending = status == STATUS_PENDING;
      if (record.unwound) {
        Judge(record, found);
        record = DispatchRecord{};
      }
      break;
    }
  }
  Report(found);
}

}  // namespace

void ReportPowerMismatch(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT lower = AttachedTo(device);
  if (lower == nullptr || ((device->Flags ^ lower->Flags) & DO_POWER_PAGABLE) == 0) return;
  ReportFindingIn("", rule::PowerPagableMismatch, device,
                  (device->Flags & DO_POWER_PAGABLE)
                      ? "DO_POWER_PAGABLE is set on this device object but not on the one below it"
                      : "DO_POWER_PAGABLE is set on the device object below this one but not on it");
}


NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const void* caller, bool power) {
  const bool verifier = VerifierOn();
  struct Found {
    const char* rule;
    const char* routine;
    std::string text;
  };
  std::vector<Found> findings;
  PDRIVER_DISPATCH dispatch = nullptr;
  uint32_t serial = 0, dispatch_id = 0;
  bool sent_first = false;  // the request leaves the one who made it
  {
    std::lock_guard guard(IrpLock());
    IrpHeader* header = FindIrp(irp);
    if (header == nullptr && verifier) {
      Violation(caller, violation::CallWithBadIrp, StableAddress(irp), 0, 0,
                "IofCallDriver with an IRP that is not live");
    }
    if (device == nullptr) {
      Violation(caller, violation::CallWithBadDevice, StableAddress(irp), 0, 0,
                "IofCallDriver with no device object");
    }
    if (verifier && CurrentIrql() > DISPATCH_LEVEL) {
      Violation(caller, violation::CallAboveDispatch, CurrentIrql(), 0, 0,
                "IofCallDriver at IRQL " + std::to_string(CurrentIrql()) +
                    ", above DISPATCH_LEVEL");
    }
    if (verifier && irp->CancelRoutine != nullptr) {
      Violation(caller, violation::CallWithCancelRoutine, StableAddress(irp), 0, 0,
                "IofCallDriver with the IRP's cancel routine still set");
    }
    if (irp->CurrentLocation <= 1) {
      RaiseBugCheckAt(caller, bugcode::NO_MORE_IRP_STACK_LOCATIONS, StableAddress(irp), 0, 0, 0,
                      "the IRP has no stack location left for the driver below");
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (header != nullptr && verifier) {
      if (next->MajorFunction == IRP_MJ_POWER && !power) {
        findings.push_back({rule::PowerSentWithIofCallDriver, "",
                            "a power IRP passed on with IoCallDriver instead of PoCallDriver"});
      }
      if (next->MajorFunction == IRP_MJ_POWER && !header->first_dispatch_done &&
          irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        findings.push_back({rule::PowerStatusNotPreset, "",
                            "a power IRP (minor " + Hex(next->MinorFunction) + ") sent with status " +
                                Hex(static_cast<uint32_t>(irp->IoStatus.Status)) +
                                " instead of STATUS_NOT_SUPPORTED"});
      }
      if (irp->CurrentLocation <= irp->StackCount && next->CompletionRoutine != nullptr) {
        const PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
        if (current->CompletionRoutine == next->CompletionRoutine &&
            current->Context == next->Context) {
          findings.push_back({rule::CompletionRoutineCopied, "",
                              "the stack location was copied to the next one together with the "
                              "completion routine of the driver above"});
        }
      }
    }
    if (header != nullptr) {
      // The first dispatch of a PnP request: whoever made it must have preset the status, so
      // that a request no driver handles completes as not supported.
      if (verifier && !header->first_dispatch_done && next->MajorFunction == IRP_MJ_PNP &&
          irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        Violation(caller, violation::PnpStatusNotPreset, StableAddress(irp),
                  static_cast<uint32_t>(irp->IoStatus.Status), next->MinorFunction,
                  "a PnP IRP (minor " + Hex(next->MinorFunction) + ") sent with status " +
                      Hex(static_cast<uint32_t>(irp->IoStatus.Status)) +
                      " instead of STATUS_NOT_SUPPORTED");
      }
      sent_first = !header->first_dispatch_done;
      header->first_dispatch_done = true;
      if (header->sent_to == nullptr) header->sent_to = device;
      header->state = IrpState::InDriver;
      if (power && header->power_devices == 0) {
        header->needs_start_next =
            next->MajorFunction == IRP_MJ_POWER &&
            (next->MinorFunction == IRP_MN_SET_POWER || next->MinorFunction == IRP_MN_QUERY_POWER);
        header->power_top_location = static_cast<CHAR>(irp->CurrentLocation - 1);
      }
      if (power && header->power_devices < kTrackedPowerDevices) {
        header->power[header->power_devices++] = PowerDispatch{device, 0};
      }
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    next->DeviceObject = device;
    dispatch = device->DriverObject->MajorFunction[next->MajorFunction];
    if (header != nullptr) {
      serial = header->serial;
      dispatch_id = BeginDispatch(*header, irp->CurrentLocation,
                                  reinterpret_cast<const void*>(dispatch), device);
    }
  }
  for (const auto& [rule, routine, text] : findings) ReportFindingAt(caller, rule, device, text);

  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  if (sent_first && !power && FailsAsSent(*location, caller)) dispatch = FailInjectedRequest;
  const std::size_t trace_index = BeginTrace(device, irp, *location);
  const uint8_t irql_before = CurrentIrql();
  NTSTATUS status;
  {
    RoutineScope scope(reinterpret_cast<const void*>(dispatch));
    status = dispatch(device, irp);
  }
  EndTrace(trace_index, status);
  if (verifier && dispatch_id != 0) EndDispatch(irp, serial, dispatch_id, status);
  if (verifier && CurrentIrql() != irql_before) {
    RaiseBugCheckAt(reinterpret_cast<const void*>(dispatch),
                    bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION, violation::IrqlChangedInDispatch,
                    StableAddress(device), irql_before, CurrentIrql(),
                    "the dispatch routine returned at IRQL " + std::to_string(CurrentIrql()) +
                        ", called at IRQL " + std::to_string(irql_before));
  }
  return status;
}

void CompleteRequest(PIRP irp, const void* caller) {
  const bool verifier = VerifierOn();
  uint32_t serial = 0;
  // Held from the checks into the first location, dropped while findings are reported and
  // routines run, and taken again for the next location (or the end) together with what a
  // routine's return needs checked.
  std::unique_lock guard(IrpLock());
  {
    IrpHeader* header = FindIrp(irp);
    if (header == nullptr || header->state == IrpState::Completing ||
        (header->state == IrpState::Allocated && header->first_dispatch_done)) {
      RaiseBugCheckAt(caller, bugcode::MULTIPLE_IRP_COMPLETE_REQUESTS, StableAddress(irp), 0, 0,
                      0, "the IRP was completed twice");
    }
    if (verifier && irp->IoStatus.Status == STATUS_PENDING) {
      Violation(caller, violation::CompleteWithPending, STATUS_PENDING, StableAddress(irp), 0,
                "IoCompleteRequest with the status STATUS_PENDING");
    }
    if (verifier && irp->CancelRoutine != nullptr) {
      Violation(caller, violation::CompleteWithCancelRoutine, StableAddress(reinterpret_cast<const void*>(irp->CancelRoutine)),
                StableAddress(irp), 0, "IoCompleteRequest with the cancel routine still set");
    }
    if (verifier && CurrentIrql() > DISPATCH_LEVEL) {
      Violation(caller, violation::CompleteAboveDispatch, CurrentIrql(), StableAddress(irp), 0,
                "IoCompleteRequest at IRQL " + std::to_string(CurrentIrql()) +
                    ", above DISPATCH_LEVEL");
    }
    header->state = IrpState::Completing;
    serial = header->serial;
  }

  // Upward from the current location: each location's pending mark becomes PendingReturned for
  // the routine its owner's caller set there.
  // Each location is cleared as the unwind leaves it (its completion routine, context and
  // control gone), so that a request sent again cannot run a routine of its last trip.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    std::vector<PendingFinding> found;
    const PIO_COMPLETION_ROUTINE routine = location->CompletionRoutine;
    const PVOID context = location->Context;
    // Leaving the location, the power request's check and handing the IRP to the routine's
    // driver, under the lock.
    IrpHeader* header = FindIrp(irp);
    const bool driver_allocated = header->driver_allocated;
    irp->PendingReturned = LeaveLocation(*header, irp->CurrentLocation,
                                         (location->Control & SL_PENDING_RETURNED) != 0, found);
    const bool wanted = routine != nullptr && WantsRoutine(*location, *irp);
    location->CompletionRoutine = nullptr;
    location->Context = nullptr;
    location->Control = 0;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    // Only when the power check is due: the copy is large.
    const std::unique_ptr<IrpHeader> power_copy = LeavesPowerTopLocked(irp, *header);
    if (wanted) header->state = IrpState::InCompletionRoutine;
    guard.unlock();

    Report(found);
    if (power_copy) CheckPowerOnLeaving(irp, *power_copy, caller);
    const bool at_top = irp->CurrentLocation > irp->StackCount;
    PIO_STACK_LOCATION upper = at_top ? nullptr : IoGetCurrentIrpStackLocation(irp);
    if (!wanted) {
      if (irp->PendingReturned && upper != nullptr) upper->Control |= SL_PENDING_RETURNED;
      guard.lock();
      continue;
    }
    const NTSTATUS returned =
        CallCompletionRoutine(irp, routine, context, upper ? upper->DeviceObject : nullptr);
    if (returned == STATUS_MORE_PROCESSING_REQUIRED) return;  // the routine kept the request
    guard.lock();
    TakeBackFromRoutineLocked(irp, routine, serial, returned);
    if (verifier && at_top && driver_allocated) {
      guard.unlock();
      ReportFindingIn(DescribeRoutine(reinterpret_cast<const void*>(routine)),
                      rule::OwnIrpNotMoreProcessing, nullptr,
                      "the completion routine of a request the driver allocated returned " +
                          Hex(static_cast<uint32_t>(returned)) +
                          " instead of STATUS_MORE_PROCESSING_REQUIRED");
      guard.lock();
    }
    if (verifier && irp->PendingReturned && upper != nullptr &&
        !(upper->Control & SL_PENDING_RETURNED)) {
      guard.unlock();
      RaiseBugCheckAt(reinterpret_cast<const void*>(routine),
                      bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      violation::PendingNotPropagated, StableAddress(irp), 0, 0,
                      "a completion routine did not mark the IRP pending although "
                      "PendingReturned was set");
    }
  }

  IrpHeader* header = FindIrp(irp);
  header->state = IrpState::Allocated;
  const RequestFinish finish = TakeFinishLocked(*header);
  guard.unlock();
  FinishRequest(irp, finish);
}

void CheckIrqlAtMost(uint8_t highest, const char* routine, PDEVICE_OBJECT device,
                     const void* caller) {
  const uint8_t irql = CurrentIrql();
  if (irql <= highest) return;
  static const char* const names[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
  ReportFindingAt(caller, rule::IrqlTooHigh, device,
                  std::string(routine) + " at IRQL " + std::to_string(irql) + ", above " +
                      (highest < 3 ? names[highest] : std::to_string(highest).c_str()));
}

}  // namespace io

const std::vector<IrpTraceEntry>& IrpTrace() { return io::trace; }

SyncResult SendSynchronous(PDEVICE_OBJECT device,
                           const std::function<void(PIO_STACK_LOCATION)>& fill,
                           NTSTATUS initial_status, const std::function<void(PIRP)>& prepare) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  PIRP irp = io::AllocateIrp(top->StackSize, true);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return SyncResult{STATUS_INSUFFICIENT_RESOURCES, 0};
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  irp->IoStatus.Status = initial_status;
  irp->IoStatus.Information = 0;
  if (initial_status != STATUS_NOT_SUPPORTED) {
    // The I/O manager presets some requests of its own differently on purpose.
    std::lock_guard guard(io::IrpLock());
    io::FindIrp(irp)->first_dispatch_done = true;
  }
  if (prepare) prepare(irp);
  fill(IoGetNextIrpStackLocation(irp));
  const NTSTATUS status = io::CallDriver(top, irp, nullptr, false);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  } else {
    // Completed in line (or never completed by a faulty driver: its dispatch status stands).
    if (KeReadStateEvent(&done) == 0) iosb.Status = status;
  }
  ObDereferenceObject(top);
  return SyncResult{iosb.Status, iosb.Information};
}

}  // namespace kernel

using namespace kernel;

extern "C" {

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return io::CallDriver(DeviceObject, Irp, __builtin_return_address(0), false);
}

void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  io::CompleteRequest(Irp, __builtin_return_address(0));
}

}  // extern "C"
