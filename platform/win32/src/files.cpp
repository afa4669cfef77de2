// Files over the I/O manager's user-mode side: CreateFileW, reads, writes and device controls,
// synchronous or overlapped, their results, and CancelIo.
#include <map>

#include "files.h"
#include "injected_faults.h"
#include "scheduler.h"

namespace win32::detail {
namespace {

// An OVERLAPPED is written by the I/O manager as an IO_STATUS_BLOCK.
static_assert(sizeof(IO_STATUS_BLOCK) == 8 && offsetof(OVERLAPPED, InternalHigh) == 4);

// A request issued with an OVERLAPPED, until GetOverlappedResult collects it.
struct Pending {
  // Set by the completion callback under the scheduler's lock. The callback shares ownership of
  // this object, so it can still set the flag after the map entry has gone.
  bool done = false;
};
// Keyed by the address of the caller's OVERLAPPED, and filled just for handles opened as
// overlapped. Issuing again with the same address replaces the earlier entry.
std::map<LPOVERLAPPED, std::shared_ptr<Pending>>& pending() {
  static std::map<LPOVERLAPPED, std::shared_ptr<Pending>> all;
  return all;
}

// Builds the condition that ends a wait when the caller's process is ending. The calling thread is
// captured here, so this must be called on the thread that will wait.
std::function<bool()> EndOfCaller() {
  Thread* self = CurrentThread();
  return [self] { return self != nullptr && self->process->ending; };
}

BOOL Fail(NTSTATUS status) {
  SetLastError(kernel::user::Win32ErrorOf(status));
  return FALSE;
}

// Issues a request on the file and, for a handle opened without FILE_FLAG_OVERLAPPED, waits for
// it. The answer is the call's: TRUE with the bytes transferred, or FALSE with the last error
// (ERROR_IO_PENDING for an overlapped request still running).
BOOL Transfer(HANDLE handle, kernel::user::Request request, LPDWORD transferred,
              LPOVERLAPPED overlapped) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto file = Reference<File>(handle);
  if (!file) return FALSE;
  // An overlapped handle needs the structure as its status block and as its key in pending(). The
  // reverse is allowed: a synchronous handle given an OVERLAPPED takes the offset and event from
  // it, but still waits and keeps its status in local.
  if (file->overlapped && overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Event> event;
  if (overlapped != nullptr && overlapped->hEvent != nullptr) {
    event = Reference<Event>(overlapped->hEvent);
    if (!event) return FALSE;
    event->Reset();  // reset as the request begins, set when it completes
  }
  auto state = std::make_shared<Pending>();
  IO_STATUS_BLOCK local{};
  PIO_STATUS_BLOCK io_status = &local;
  if (file->overlapped) {
    // Written before the request is issued, since it may complete inside Issue; writing it later
    // would overwrite the final status. The pending() entry is made early for the same reason.
    overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    io_status = reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
    pending()[overlapped] = state;
  }
  if (overlapped != nullptr) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    request.offset = static_cast<LONGLONG>(overlapped->u.s.OffsetHigh) << 32 |
                     overlapped->u.s.Offset;
  }
  // The file itself can be waited on: it is unsignalled from here until a request on it completes.
  file->signalled = false;
  request.io_status = io_status;
  // Runs in the completing thread, once the I/O manager has written the status block.
  request.on_complete = [state, file, event](kernel::user::RequestId, const IO_STATUS_BLOCK&) {
    Scheduler::Lock completion_lock(Scheduler::Get().mutex());
    state->done = true;
    file->signalled = true;
    if (event) event->Set();
    Scheduler::Get().Changed();
  };
  const kernel::user::ProcessId process = file->process;
  const kernel::user::Handle kernel_handle = file->handle;
  lock.unlock();  // the driver may complete the request in this thread

  const auto issued = kernel::user::Issue(process, kernel_handle, std::move(request));
  // The request goes on after this return. The OVERLAPPED and the buffers must stay valid until it
  // completes, and GetOverlappedResult collects the outcome.
  if (issued.status == STATUS_PENDING && file->overlapped) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (issued.status == STATUS_PENDING) {
    lock.lock();
    // Reached just by synchronous handles, whose status block is on this stack frame and is read
    // after the wait.
    Scheduler::Get().Wait<bool>(
        lock, [&]() -> std::optional<bool> {
          if (state->done) return true;
          return std::nullopt;
        },
        EndOfCaller(), std::nullopt, CurrentThread() != nullptr);
    lock.unlock();
  } else if (issued.request == 0 || !NT_SUCCESS(issued.status)) {
    if (file->overlapped) {
      lock.lock();
      // The call reports the failure itself, so no entry is left for GetOverlappedResult to
      // collect.
      pending().erase(overlapped);
    }
    return Fail(issued.status);
  }
  // Read from the status block, because after a wait issued.status still says STATUS_PENDING.
  const NTSTATUS status = file->overlapped ? static_cast<NTSTATUS>(overlapped->Internal)
                                           : local.Status;
  const ULONG_PTR information =
      file->overlapped ? overlapped->InternalHigh : local.Information;
  if (!NT_SUCCESS(status)) return Fail(status);
  if (transferred != nullptr) *transferred = static_cast<DWORD>(information);
  return TRUE;
}

}  // namespace

bool File::Signalled() const { return signalled; }

void File::Closed() { kernel::user::Close(process, handle); }

// A request still running keeps its own Pending through its callback, so clearing the map does not
// destroy it.
void ResetFiles() { pending().clear(); }

}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
  if (CallFails("CreateFileW", __builtin_return_address(0))) return INVALID_HANDLE_VALUE;
  // The dispositions run from CREATE_NEW (1) to TRUNCATE_EXISTING (5), so 0 and 6 are both
  // refused.
  if (name == nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  // The reports name a program's opens after the program.
  const std::string label = process.program != nullptr ? process.program->name : std::string();
  lock.unlock();
  const kernel::user::ProcessId kernel_process = KernelProcess(process);
  const auto opened = kernel::user::Open(kernel_process, name, access, share_mode, label);
  if (!NT_SUCCESS(opened.status)) {
    // Called for the last error alone; its FALSE is dropped because this routine fails with
    // INVALID_HANDLE_VALUE.
    Fail(opened.status);
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<File>();
  file->process = kernel_process;
  file->handle = opened.handle;
  // Fixed at the open, this decides for each later request whether Transfer waits or may return
  // with ERROR_IO_PENDING.
  file->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  lock.lock();
  return process.handles.Insert(std::move(file));
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped) {
  if (CallFails("ReadFile", __builtin_return_address(0))) return FALSE;
  kernel::user::Request request;
  request.kind = kernel::user::RequestKind::Read;
  request.output = buffer;
  request.output_length = length;
  return Transfer(handle, std::move(request), read, overlapped);
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written,
               LPOVERLAPPED overlapped) {
  if (CallFails("WriteFile", __builtin_return_address(0))) return FALSE;
  kernel::user::Request request;
  request.kind = kernel::user::RequestKind::Write;
  request.input = buffer;
  request.input_length = length;
  return Transfer(handle, std::move(request), written, overlapped);
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD input_length, LPVOID output,
                     DWORD output_length, LPDWORD returned, LPOVERLAPPED overlapped) {
  if (CallFails("DeviceIoControl", __builtin_return_address(0))) return FALSE;
  kernel::user::Request request;
  request.kind = kernel::user::RequestKind::DeviceControl;
  request.control_code = code;
  request.input = input;
  request.input_length = input_length;
  request.output = output;
  request.output_length = output_length;
  return Transfer(handle, std::move(request), returned, overlapped);
}

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Checks that the handle is a file; the request itself is then found by the OVERLAPPED's address
  // alone.
  if (!Reference<File>(handle)) return FALSE;
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto it = pending().find(overlapped);
  if (it != pending().end()) {
    // A shared copy, since another thread may collect and erase the entry during the wait. For the
    // same reason the erase below goes by key and not by the iterator.
    auto state = it->second;
    if (!state->done && !wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    Scheduler::Get().Wait<bool>(
        lock, [&]() -> std::optional<bool> {
          if (state->done) return true;
          return std::nullopt;
        },
        EndOfCaller(), std::nullopt, CurrentThread() != nullptr);
    pending().erase(overlapped);
  } else if (static_cast<NTSTATUS>(overlapped->Internal) == STATUS_PENDING) {
    SetLastError(ERROR_IO_INCOMPLETE);  // never issued, or not through this stand-in
    return FALSE;
  }
  const auto status = static_cast<NTSTATUS>(overlapped->Internal);
  // Stored before the status is tested, so the count is given for a failed request too, unlike in
  // Transfer.
  if (transferred != nullptr) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (!NT_SUCCESS(status)) return Fail(status);
  return TRUE;
}

// Leaves pending() alone: a cancelled overlapped request is still collected through
// GetOverlappedResult.
BOOL CancelIo(HANDLE handle) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto file = Reference<File>(handle);
  if (!file) return FALSE;
  lock.unlock();  // cancel routines complete requests, whose completions take the lock
  const NTSTATUS status = kernel::user::CancelIo(file->process, file->handle);
  if (!NT_SUCCESS(status)) return Fail(status);
  return TRUE;
}

}  // extern "C"
