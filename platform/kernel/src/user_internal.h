// What the files of the I/O manager's user-mode side share: the processes and their handle
// tables, the file objects, the user requests, and the hooks the rest of the kernel calls.
// Not part of the platform's API.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/user_io.h"

namespace kernel::user::detail {

struct ProcessState {
  ProcessId id = 0;
  Token token = Token::User;
  std::string name;
  bool ended = false;
  std::map<Handle, PFILE_OBJECT> handles;
  Handle next_handle = 4;
};

// The I/O manager's bookkeeping of one file object. A file object lives while it has a handle
// or a reference: each handle holds one, each outstanding request one, and each operation of
// the I/O manager on it (a create, a cleanup) one for its duration.
struct FileState {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;  // the device opened (the one the name leads to)
  ProcessId process = 0;
  ACCESS_MASK granted = 0;
  ULONG handles = 0;
  ULONG references = 0;
  std::vector<RequestId> outstanding;  // in the order they were issued
  bool cleanup_sent = false;
  bool closed = false;  // IRP_MJ_CLOSE sent: the file object is gone
};

struct RequestState {
  RequestId id = 0;
  PIRP irp = nullptr;
  PFILE_OBJECT file = nullptr;
  std::thread::id thread;
  Request request;
  std::size_t record = 0;  // its index in the records
  bool done = false;
  IO_STATUS_BLOCK result{};
  // IoCancelIrp calls under way on the IRP: it is given back only once they are over, so that a
  // request completing during a cancellation never leaves the canceller with a freed IRP.
  int cancellers = 0;
  bool release_deferred = false;
};

struct UserState {
  std::mutex mutex;
  std::condition_variable completed;  // signalled whenever a request completes
  std::map<ProcessId, ProcessState> processes;
  std::map<PFILE_OBJECT, FileState> files;
  std::map<RequestId, RequestState> requests;
  std::map<PIRP, RequestId> request_of_irp;
  std::vector<IoRecord> records;
  ProcessId next_process = 1;
  RequestId next_request = 1;
};
UserState& State();

// Call with the state's lock held: the process's file object for a handle, or nullptr.
FileState* FileOf(ProcessId process, Handle handle);

// Drops one reference of a file object. When it was the last, IRP_MJ_CLOSE goes to the driver:
// in line when `may_close_here` (a thread of the caller's own at PASSIVE_LEVEL), else from the
// PnP manager's thread, as the platform defers the deletion of an object whose last reference a
// completion let go. Call without the lock.
void DereferenceFile(PFILE_OBJECT file, bool may_close_here);

// Whether a file object not yet closed was opened on a device of that PDO's stack.
bool FilesOpenOnStack(PDEVICE_OBJECT pdo);

// The top of a user request's completion (io_build.cpp calls it for the IRPs Issue made).
void FinishUserRequest(PIRP irp);

// A process's registrations for device changes go when it ends (user_notify.cpp).
void UnregisterProcessDeviceChanges(ProcessId process);

// The access check of an open against the device's security (user_security.cpp).
NTSTATUS CheckAccess(PDEVICE_OBJECT device, Token token, ACCESS_MASK desired, ACCESS_MASK* granted);
// The descriptor a device of that name gets when it is created (io_devices.cpp calls it).
PVOID SecurityForNewDevice(const std::u16string& name);

// The machine's user-mode side goes away (Boot and Shutdown).
void ResetUserState();
void ResetSecurity();

}  // namespace kernel::user::detail
