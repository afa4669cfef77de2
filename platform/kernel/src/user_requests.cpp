// User requests: read, write and device control on a handle, sent as IRPs of the I/O manager's
// own to the top of the file's device stack, finished at completion as the platform finishes a
// user's I/O, and cancelled one at a time or for a thread and a handle.
#include <algorithm>

#include "io_internal.h"
#include "kernel/system.h"
#include "user_internal.h"

namespace kernel::user {
namespace detail {
namespace {

// Carries a user's read, write or device-control call from a handle to the driver and back. Issue
// checks the handle and its granted access, logs a record, takes a reference on the file and sends
// an IRP filled in by Prepare. On completion FinishUserRequest finds the request through
// request_of_irp, stores the result and tells whoever waits. Cancel can overlap with that
// completion, and the cancellers count settles which of the two releases the IRP. The state's lock
// is let go before drivers or callbacks run.
constexpr ULONG kMethodBuffered = 0;
constexpr ULONG kMethodNeither = 3;

// The access a device-control code asks of the handle (its bits 14 and 15).
ACCESS_MASK RequiredAccess(const Request& request) {
  switch (request.kind) {
    case RequestKind::Read: return kFileReadData;
    case RequestKind::Write: return kFileWriteData;
    case RequestKind::DeviceControl: {
      // For code 0x22C004 the two bits are 3, so the handle needs both read and write access. With
      // bits 0 nothing is required and a valid handle is enough.
      const ULONG bits = (request.control_code >> 14) & 3;
      return ((bits & 1) ? kFileReadData : 0) | ((bits & 2) ? kFileWriteData : 0);
    }
  }
  return 0;
}

IoRecord::Kind RecordKind(RequestKind kind) {
  switch (kind) {
    case RequestKind::Read: return IoRecord::Kind::Read;
    case RequestKind::Write: return IoRecord::Kind::Write;
    case RequestKind::DeviceControl: return IoRecord::Kind::DeviceControl;
  }
  return IoRecord::Kind::Read;
}

// Fills the first location and the buffers the way the device asks for them: buffered devices
// and METHOD_BUFFERED codes get a system buffer; the others see the caller's buffers (the
// stand-in has no memory descriptor lists, so direct I/O sees them too).
bool Prepare(PIRP irp, PDEVICE_OBJECT top, PFILE_OBJECT file, const Request& request) {
  // Returns false only when GiveSystemBuffer does, and Issue then abandons the request.
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->UserIosb = nullptr;  // the I/O manager finishes user requests itself
  irp->UserEvent = nullptr;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->FileObject = file;
  // The flag is read from the top device, the one the IRP is sent to, even when the file was
  // opened on a device lower in the stack.
  const bool buffered = (top->Flags & DO_BUFFERED_IO) != 0;
  switch (request.kind) {
    case RequestKind::Read:
      location->MajorFunction = IRP_MJ_READ;
      location->Parameters.Read.Length = request.output_length;
      location->Parameters.Read.ByteOffset.QuadPart = request.offset;
      irp->UserBuffer = request.output;
      if (buffered) {
        return io::GiveSystemBuffer(irp, nullptr, 0, request.output, request.output_length);
      }
      return true;
    case RequestKind::Write:
      location->MajorFunction = IRP_MJ_WRITE;
      location->Parameters.Write.Length = request.input_length;
      location->Parameters.Write.ByteOffset.QuadPart = request.offset;
      irp->UserBuffer = const_cast<void*>(request.input);
      if (buffered) return io::GiveSystemBuffer(irp, request.input, request.input_length, nullptr, 0);
      return true;
    case RequestKind::DeviceControl: {
      location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
      location->Parameters.DeviceIoControl.IoControlCode = request.control_code;
      location->Parameters.DeviceIoControl.InputBufferLength = request.input_length;
      location->Parameters.DeviceIoControl.OutputBufferLength = request.output_length;
      irp->UserBuffer = request.output;
      const ULONG method = request.control_code & 3;
      if (method == kMethodNeither) {
        location->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(request.input);
        return true;
      }
      if (method == kMethodBuffered) {
        return io::GiveSystemBuffer(irp, request.input, request.input_length, request.output,
                                    request.output_length);
      }
      // Methods 1 and 2, the direct ones: the input goes through a system buffer, while the output
      // is reached through UserBuffer.
      return io::GiveSystemBuffer(irp, request.input, request.input_length, nullptr, 0);
    }
  }
  return true;
}

// The label of the open that made the handle (a failed open's, for the handle 0 of its
// process). Call with the lock held.
std::string HandleLabel(const UserState& s, ProcessId process, Handle handle) {
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) {
    if (it->kind == IoRecord::Kind::Open && it->process == process && it->handle == handle) {
      return it->handle_label;
    }
  }
  return {};
}

}  // namespace

void FinishUserRequest(PIRP irp) {
  // Copied first because the IRP may be released below while the result is still needed. As an
  // example of the test that follows, 0xC000000D without pending leaves the caller's status block
  // and event alone, but the warning 0x80000005 is not an NT_ERROR and is reported.
  const IO_STATUS_BLOCK result = irp->IoStatus;
  // A request that failed without pending gives its error to the issuing call only.
  const bool tell_caller = !NT_ERROR(result.Status) || irp->PendingReturned;
  RequestId id = 0;
  PFILE_OBJECT file = nullptr;
  CompletionCallback callback;
  PIO_STATUS_BLOCK io_status = nullptr;
  PKEVENT event = nullptr;
  bool release = true;
  UserState& s = State();
  {
    std::lock_guard lock(s.mutex);
    const auto found = s.request_of_irp.find(irp);
    // Erasing the entry makes a second call for the same IRP return here.
    if (found == s.request_of_irp.end()) return;
    id = found->second;
    s.request_of_irp.erase(found);
    RequestState& request = s.requests[id];
    request.done = true;
    request.result = result;
    IoRecord& record = s.records[request.record];
    record.status = result.Status;
    record.information = result.Information;
    record.completed_step = CurrentStep();
    record.completed_sequence = NextSequence();
    file = request.file;
    if (auto f = s.files.find(file); f != s.files.end()) std::erase(f->second.outstanding, id);
    // Moved out so that the callback runs without the lock and can itself call Issue, Cancel or
    // ResultOf.
    callback = std::move(request.request.on_complete);
    io_status = request.request.io_status;
    event = request.request.event;
    // A cancel routine may complete the IRP inside IoCancelIrp. The count is then 1, so the
    // release is left to Cancel, which brings it to 0 and frees the IRP once IoCancelIrp has
    // returned.
    if (request.cancellers > 0) {
      release = false;
      request.release_deferred = true;
    } else {
      request.irp = nullptr;
    }
  }
  // The status block is filled before the event is set, so a thread woken by the event finds the
  // result there.
  if (tell_caller && io_status != nullptr) *io_status = result;
  if (release) io::ReleaseIrp(irp);
  if (tell_caller && event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  if (callback) callback(id, result);
  // Waiters test done, which was set earlier under the lock, so Wait can return before the
  // callback has finished.
  s.completed.notify_all();
  // Completion may run in a driver's context, so a close that falls due here is posted, not sent
  // in line.
  DereferenceFile(file, false);
}

}  // namespace detail

using namespace detail;

const char* RequestKindName(RequestKind kind) {
  switch (kind) {
    case RequestKind::Read: return "read";
    case RequestKind::Write: return "write";
    case RequestKind::DeviceControl: return "ioctl";
  }
  return "?";
}

// A refused request is logged too, but gets id 0. Once the IRP has been sent the id is returned
// even if the driver fails it, and ResultOf can then give the details.
IssueResult Issue(ProcessId process, Handle handle, Request request) {
  UserState& s = State();
  PFILE_OBJECT file = nullptr;
  RequestId id = 0;
  const Request* issued = nullptr;  // stays where it is: map entries do not move
  {
    std::lock_guard lock(s.mutex);
    IoRecord record;
    record.kind = RecordKind(request.kind);
    record.process = process;
    record.handle = handle;
    record.label = request.label;
    record.handle_label = HandleLabel(s, process, handle);
    record.issued_step = CurrentStep();
    record.sequence = NextSequence();
    FileState* state = FileOf(process, handle);
    const ACCESS_MASK required = RequiredAccess(request);
    NTSTATUS refusal = STATUS_SUCCESS;
    if (state == nullptr) {
      refusal = STATUS_INVALID_HANDLE;
    } else if ((state->granted & required) != required) {
      refusal = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(refusal)) {
      record.status = refusal;
      record.completed_step = CurrentStep();
      record.completed_sequence = NextSequence();
      s.records.push_back(std::move(record));
      return IssueResult{refusal, 0};
    }
    file = state->file;
    id = s.next_request++;
    record.request = id;
    // The reference is taken in the same locked block as the handle check, so a Close from another
    // thread cannot bring IRP_MJ_CLOSE before this request is over.
    state->outstanding.push_back(id);
    ++state->references;
    RequestState& entry = s.requests[id];
    entry.id = id;
    entry.file = file;
    entry.thread = std::this_thread::get_id();
    entry.record = s.records.size();
    s.records.push_back(std::move(record));
    entry.request = std::move(request);
    issued = &entry.request;
  }

  // The caller's event is reset as the request starts.
  if (issued->event != nullptr) KeClearEvent(issued->event);
  // The IRP needs a stack location for each device it can pass through, hence the top device's
  // StackSize.
  PDEVICE_OBJECT top = IoGetAttachedDevice(file->DeviceObject);
  PIRP irp = io::AllocateIrp(top->StackSize, false);
  if (irp != nullptr && !Prepare(irp, top, file, *issued)) {
    io::ReleaseIrp(irp);
    irp = nullptr;
  }
  if (irp == nullptr) {
    {
      // No IRP was sent, so FinishUserRequest will not run for this request; its record, its
      // outstanding entry and its file reference are settled here instead.
      std::lock_guard lock(s.mutex);
      RequestState& entry = s.requests[id];
      entry.done = true;
      entry.result.Status = STATUS_INSUFFICIENT_RESOURCES;
      IoRecord& record = s.records[entry.record];
      record.status = STATUS_INSUFFICIENT_RESOURCES;
      record.completed_step = CurrentStep();
      record.completed_sequence = NextSequence();
      std::erase(s.files[file].outstanding, id);
    }
    DereferenceFile(file, true);
    return IssueResult{STATUS_INSUFFICIENT_RESOURCES, 0};
  }
  {
    std::lock_guard lock(s.mutex);
    // Both links must exist before the driver is called, since the request can complete inside
    // CallDriver. Until irp is set, Cancel finds nothing to cancel and returns false.
    s.requests[id].irp = irp;
    s.request_of_irp[irp] = id;
  }
  {
    std::lock_guard guard(io::IrpLock());
    io::FindIrp(irp)->user_request = true;
  }
  // The IRP may already be released when this returns, so only the status and the id are used
  // afterwards.
  const NTSTATUS status = io::CallDriver(top, irp, nullptr, false);
  return IssueResult{status, id};
}

// An unknown id and an unfinished request both give nullopt.
std::optional<IO_STATUS_BLOCK> ResultOf(RequestId request) {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  const auto it = s.requests.find(request);
  if (it == s.requests.end() || !it->second.done) return std::nullopt;
  return it->second.result;
}

// An unknown id returns at once with a zeroed block, whose status reads as STATUS_SUCCESS;
// ResultOf can tell the two cases apart. A finished request's entry stays in the map, so waiting
// on it late still gives its result.
IO_STATUS_BLOCK Wait(RequestId request) {
  UserState& s = State();
  std::unique_lock lock(s.mutex);
  s.completed.wait(lock, [&] {
    const auto it = s.requests.find(request);
    return it == s.requests.end() || it->second.done;
  });
  const auto it = s.requests.find(request);
  return it == s.requests.end() ? IO_STATUS_BLOCK{} : it->second.result;
}

// True means that a cancel routine was called, not that the request has completed. False can also
// mean that the driver had set no such routine.
bool Cancel(RequestId request) {
  UserState& s = State();
  PIRP irp = nullptr;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.requests.find(request);
    if (it == s.requests.end() || it->second.done || it->second.irp == nullptr) return false;
    // Counted before the lock is dropped, so a completion from here on leaves the IRP allocated
    // for the IoCancelIrp call below.
    ++it->second.cancellers;
    irp = it->second.irp;
    s.records[it->second.record].cancelled = true;
  }
  const bool called = IoCancelIrp(irp) != FALSE;
  bool release = false;
  {
    std::lock_guard lock(s.mutex);
    RequestState& entry = s.requests[request];
    // With two cancellers at once, the first to return brings the count from 2 to 1 and leaves the
    // IRP; the second brings it to 0 and releases it.
    if (--entry.cancellers == 0 && entry.release_deferred) {
      entry.release_deferred = false;
      entry.irp = nullptr;
      release = true;
    }
  }
  if (release) io::ReleaseIrp(irp);
  return called;
}

// Covers only requests the calling thread issued on this handle, and succeeds even if there are
// none. Ids are gathered first because Cancel needs the lock and a completion erases from
// outstanding.
NTSTATUS CancelIo(ProcessId process, Handle handle) {
  std::vector<RequestId> mine;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    FileState* state = FileOf(process, handle);
    if (state == nullptr) return STATUS_INVALID_HANDLE;
    for (RequestId id : state->outstanding) {
      if (s.requests[id].thread == std::this_thread::get_id()) mine.push_back(id);
    }
  }
  for (RequestId id : mine) Cancel(id);
  return STATUS_SUCCESS;
}

}  // namespace kernel::user
