// What the I/O manager's files share: the verifier's codes, the bookkeeping kept for each IRP and
// each device, and the fault-injection check. Not part of the platform's API.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "book_lock.h"
#include "kapi/kernel.h"
#include "kernel/faults.h"

namespace kernel::io {

// The PnP manager made a node of this PDO: its deletion changes the node's stack, which the
// tree is told of (pnp_mgr.h, StackChanged). Other devices deleted at the bottom of no stack
// (a driver's own device objects) cost it nothing.
void MarkNodePdo(PDEVICE_OBJECT pdo);

// First parameters of DRIVER_VERIFIER_IOMANAGER_VIOLATION (0xC9). The platform publishes the
// low ones and the 0x2xx messages up to 0x20E; the 0x2Fx values are this stand-in's own, for
// checks the platform reports without a published number.
namespace violation {
constexpr uint32_t FreeNotAnIrp = 0x01;             // IoFreeIrp of something not a live IRP
constexpr uint32_t CallWithBadIrp = 0x03;           // IofCallDriver with something not an IRP
constexpr uint32_t CallWithBadDevice = 0x04;        // IofCallDriver with no device object
constexpr uint32_t IrqlChangedInDispatch = 0x05;    // a dispatch routine returned at another IRQL
constexpr uint32_t CompleteWithPending = 0x06;      // IoCompleteRequest with STATUS_PENDING
constexpr uint32_t CompleteWithCancelRoutine = 0x07;
constexpr uint32_t CompleteAboveDispatch = 0x0E;
constexpr uint32_t CallAboveDispatch = 0x10;
constexpr uint32_t DeleteWhileAttached = 0x201;     // IoDetachDevice was not called first
constexpr uint32_t DetachNotAttached = 0x202;
constexpr uint32_t CallWithCancelRoutine = 0x203;
constexpr uint32_t FreeIrpInUse = 0x20B;
constexpr uint32_t PnpStatusNotPreset = 0x20E;      // a PnP IRP not preset to STATUS_NOT_SUPPORTED
constexpr uint32_t DeleteWithDeviceAbove = 0x2F0;   // a device is still attached above it
constexpr uint32_t DeleteTwice = 0x2F1;
constexpr uint32_t PendingNotPropagated = 0x2F2;    // a completion routine ignored PendingReturned
constexpr uint32_t FreedWithoutMoreProcessing = 0x2F3;  // freed in a completion routine, not MPR
constexpr uint32_t StartNextPowerTwice = 0x2F5;     // PoStartNextPowerIrp called twice
}  // namespace violation

bool VerifierOn();

// ---- IRPs -----------------------------------------------------------------------------------
enum class IrpState : uint8_t {
  Allocated,   // with its owner, not sent (or sent and finished, for an owner to reuse or free)
  InDriver,    // with a driver: dispatched, or handed back by STATUS_MORE_PROCESSING_REQUIRED
  InCompletionRoutine,  // with the driver whose completion routine runs (it may free it)
  Completing,  // IofCompleteRequest is unwinding it
};

// One dispatch of a request, kept until both its dispatch routine returned and the completion
// unwound past its location, so that what it returned can be held against the location's
// pending mark.
struct DispatchRecord {
  uint32_t id = 0;               // 0: the slot is free
  CHAR location = 0;             // the CurrentLocation the routine was given
  bool returned = false;
  bool returned_pending = false;
  bool unwound = false;
  bool marked = false;           // the location's pending mark, once unwound
  bool held_below = false;       // the power manager held the request back for the driver below
  const void* routine = nullptr;
  PDEVICE_OBJECT device = nullptr;
};
constexpr int kTrackedDispatches = 8;

// Which devices a power request went to and how often each called PoStartNextPowerIrp.
struct PowerDispatch {
  PDEVICE_OBJECT device = nullptr;
  uint8_t start_next_calls = 0;
};
constexpr int kTrackedPowerDevices = 16;

struct IrpHeader {
  uint32_t magic = 0;
  uint32_t serial = 0;               // tells a reused address from the IRP it held before
  IrpState state = IrpState::Allocated;
  bool freed_at_completion = false;  // built by the I/O manager for a waiting thread
  bool in_arena = false;             // allocated by IoAllocateIrp (else the driver's memory)
  bool first_dispatch_done = false;
  bool driver_allocated = false;     // IoAllocateIrp called from a driver module
  uint32_t next_dispatch_id = 1;
  DispatchRecord dispatches[kTrackedDispatches];
  uint64_t held_locations = 0;       // locations whose driver the power manager holds back
  CHAR last_end_location = 0;        // the dispatch that returned last: where, and what
  NTSTATUS last_end_status = 0;
  uint8_t power_devices = 0;
  PowerDispatch power[kTrackedPowerDevices];
  // A QUERY_POWER or SET_POWER request: checked once the unwind leaves the location of the top
  // device it was sent to, when every driver has had its dispatch and completion routines.
  bool needs_start_next = false;
  CHAR power_top_location = 0;
  // A buffered device-control request: the system buffer the I/O manager made, and where the
  // answer goes back at completion.
  PVOID system_buffer = nullptr;
  PVOID user_output = nullptr;
  ULONG user_output_length = 0;
  // A request of a user-mode caller: its completion is finished by the user-mode side.
  bool user_request = false;
  // The device the request was first sent to, named in findings about its requester.
  PDEVICE_OBJECT sent_to = nullptr;
};

// Serialises every change of IRP bookkeeping. Never held while driver code runs.
detail::BookLock& IrpLock();
// The bookkeeping of a live IRP, or nullptr. Call with IrpLock held.
IrpHeader* FindIrp(PIRP irp);
// An IRP for `stack_size` locations, or nullptr when the arena is full.
PIRP AllocateIrp(CCHAR stack_size, bool freed_at_completion);
// Gives a live IRP back to the arena; IrpLock is taken inside.
void ReleaseIrp(PIRP irp);
// How many live requests `driver` has outstanding: held by one of its devices (dispatched to it
// and neither passed on nor completed), or sent by it with a completion routine in its code
// [code_begin, code_end) that has still to run. `first` gets the device holding one of them.
int OutstandingRequestsOf(PDRIVER_OBJECT driver, uintptr_t code_begin, uintptr_t code_end,
                          PDEVICE_OBJECT* first);

// What the top of a completion needs of the IRP's bookkeeping, taken (the system buffer handed
// over) together with the state change that ends the unwind. Call with IrpLock held.
struct RequestFinish {
  PVOID system_buffer = nullptr, user_output = nullptr;
  ULONG user_output_length = 0;
  bool free_it = false, user_request = false;
  PDEVICE_OBJECT sent_to = nullptr;
};
RequestFinish TakeFinishLocked(IrpHeader& header);
// The top of a completion that finished a request: the caller's IO_STATUS_BLOCK and event, the
// buffered answer, and the IRP freed when the I/O manager built it for a waiting thread.
void FinishRequest(PIRP irp, const RequestFinish& finish);

// Gives the IRP a system buffer of the larger of the two lengths, holding the input; when the
// request completes without an error, its first Information bytes go back to `output` (at most
// `output_length`). False when the pool has no room (the IRP is left without one).
bool GiveSystemBuffer(PIRP irp, const void* input, ULONG input_length, PVOID output,
                      ULONG output_length);

// The verifier's check on a power request (po_calls.cpp): every device it was sent to called
// PoStartNextPowerIrp for it.
void CheckPowerCompletion(PIRP irp, const IrpHeader& header, const void* caller);

// Sends the request to the device as IofCallDriver does; `caller` names the sender in findings.
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const void* caller, bool power);
// Sends a power request that PoCallDriver admitted at the IRQL the device object calls for:
// PASSIVE_LEVEL for a pageable one (handed to the power thread when the caller is above it),
// DISPATCH_LEVEL for any other.
NTSTATUS SendPower(PDEVICE_OBJECT device, PIRP irp, const void* caller);
// The power manager held the request back for the driver of its next location: that location
// counts as marked pending for whoever passed it on.
void NoteHeld(PIRP irp);
// A finding when a device object and the one below it disagree on DO_POWER_PAGABLE.
void ReportPowerMismatch(PDEVICE_OBJECT device);
// Whether code at `address` is the kernel's own rather than a driver's.
bool InKernel(const void* address);

// Verifier findings for routines with an IRQL rule that the platform only reports.
void CheckIrqlAtMost(uint8_t highest, const char* routine, PDEVICE_OBJECT device,
                     const void* caller);

// ---- Devices --------------------------------------------------------------------------------
std::string DriverModuleName(PDRIVER_OBJECT driver);
// The driver that created a device object, deleted or not (a deleted one's memory holds the
// freed pattern); nullptr for what is no device object. Takes the namespace's lock.
PDRIVER_OBJECT DriverOfDevice(PDEVICE_OBJECT device);

// ---- Faults ---------------------------------------------------------------------------------
// Consumes one matching rule: true when this call made by `caller` must fail.
bool ShouldFail(Fault what, const void* caller);
// Whether a request its maker (`caller`) sends now must fail before it reaches the driver:
// completed at once with STATUS_INSUFFICIENT_RESOURCES by FailInjectedRequest in its place.
bool FailsAsSent(const IO_STACK_LOCATION& location, const void* caller);
NTSTATUS NTAPI FailInjectedRequest(PDEVICE_OBJECT device, PIRP irp);

// Resets of the files' own state, run at Boot and Shutdown.
void ResetIrps();
void ResetDevices();
void ResetFaults();
void ResetPower();
void ResetPnpCalls();
void ResetCancel();

}  // namespace kernel::io
