// Processes, their handle tables and the file objects behind the handles: an open resolves the
// name, checks the device's security and exclusivity and sends IRP_MJ_CREATE; the last handle's
// close sends IRP_MJ_CLEANUP; the last reference's release sends IRP_MJ_CLOSE.
#include <algorithm>

#include "io_internal.h"
#include "kernel/arena.h"
#include "kernel/iomgr.h"
#include "kernel/system.h"
#include "pnp_mgr.h"
#include "user_internal.h"

namespace kernel::user {
namespace detail {
namespace {

// Opens and closes devices on behalf of user processes. Open turns a path into a device, enters a
// FileState in the shared UserState, sends the create and only then gives the process a handle.
// Close takes the handle back, sends the cleanup and drops the handle's reference; the
// DereferenceFile call that drops the last reference brings the close. The tables sit behind one
// non-recursive mutex, so requests to drivers, and helpers that lock for themselves, are called
// after it is let go.
const std::u16string kWin32DevicePrefix = u"\\\\.\\";
const std::u16string kDosDevices = u"\\DosDevices\\";

// "\\.\NAME" is the Win32 form of "\DosDevices\NAME"; the other forms go to the namespace as
// they are.
std::u16string NamespacePath(std::u16string_view path) {
  std::u16string text(path);
  // For example, \\.\DISK0 becomes \DosDevices\DISK0, while \Device\Disk0 is returned unchanged.
  if (text.starts_with(kWin32DevicePrefix)) return kDosDevices + text.substr(kWin32DevicePrefix.size());
  return text;
}

// One of the I/O manager's own requests on a file object (create, cleanup, close), sent to the
// top of the stack of the device the file was opened on, and waited for.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, ACCESS_MASK access = 0,
                         ULONG share_access = 0) {
  const SyncResult result = SendSynchronous(
      file->DeviceObject,
      [&](PIO_STACK_LOCATION location) {
        location->MajorFunction = major;
        location->FileObject = file;
        if (major == IRP_MJ_CREATE) {
          constexpr ULONG kFileOpen = 1;  // open what exists; never create
          // The top byte of Options carries the create disposition and the lower 24 bits the
          // create options, so this stores 0x01000000: disposition 1 with no options.
          location->Parameters.Create.Options = kFileOpen << 24;
          location->Parameters.Create.ShareAccess = static_cast<USHORT>(share_access);
          (void)access;
        }
      },
      STATUS_SUCCESS,
      [&](PIRP irp) {
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.OriginalFileObject = file;
      });
  return result.status;
}

// Call without the state's lock, which is taken here. The table entry stays until the driver has
// answered IRP_MJ_CLOSE, so an exclusive device goes on refusing opens up to that point.
void SendClose(PFILE_OBJECT file) {
  SendFileRequest(file, IRP_MJ_CLOSE);
  PDEVICE_OBJECT device = file->DeviceObject;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    s.files.erase(file);
  }
  // Gives back the reference that Open took on the device.
  ObDereferenceObject(device);
  pnp::detail::FileClosedOnStack(device);
}

// The share bits are 1 for read, 2 for write and 4 for delete: a share_access of 3 sets SharedRead
// and SharedWrite and leaves SharedDelete clear. Returns nullptr when the arena cannot supply the
// memory. The table entry and the device reference are left to the caller.
PFILE_OBJECT NewFileObject(PDEVICE_OBJECT device, ACCESS_MASK granted, ULONG share_access) {
  auto* file = static_cast<PFILE_OBJECT>(ArenaAllocate(ArenaRegion::Objects, sizeof(FILE_OBJECT)));
  if (file == nullptr) return nullptr;
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  // These follow the rights granted, not those asked for, so a maximum-allowed open gets the flags
  // its descriptor permits.
  file->ReadAccess = (granted & kFileReadData) != 0;
  file->WriteAccess = (granted & kFileWriteData) != 0;
  file->SharedRead = (share_access & 1) != 0;
  file->SharedWrite = (share_access & 2) != 0;
  file->SharedDelete = (share_access & 4) != 0;
  return file;
}

// Issue and completion share one sequence number, because an open is logged only once its outcome
// is known. Takes the state's lock, so the caller must not hold it.
void AddOpenRecord(ProcessId process, Handle handle, std::u16string_view path, NTSTATUS status,
                   const std::string& label) {
  IoRecord record;
  record.kind = IoRecord::Kind::Open;
  record.process = process;
  record.handle = handle;
  record.label = label;
  record.handle_label = label;
  record.path = std::u16string(path);
  record.status = status;
  record.issued_step = CurrentStep();
  record.completed_step = CurrentStep();
  record.sequence = NextSequence();
  record.completed_sequence = record.sequence;
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  s.records.push_back(std::move(record));
}

// Logs under handle 0, which no successful open returns since handles start at 4. It locks through
// AddOpenRecord, which is why Open carries a refusal out of its locked block before calling this.
OpenResult Refuse(ProcessId process, std::u16string_view path, NTSTATUS status,
                  const std::string& label) {
  AddOpenRecord(process, 0, path, status, label);
  return OpenResult{status, 0};
}

void Reset() { ResetUserState(); }
// The initialiser runs during static initialisation, which hooks Reset to boot and shutdown
// without a call from elsewhere.
[[maybe_unused]] const bool registered = [] {
  OnBoot(&Reset);
  OnShutdown(&Reset);
  return true;
}();

}  // namespace

UserState& State() {
  static UserState state;
  return state;
}

// An unknown process, an ended one and a closed handle all give nullptr. The pointer leads into
// the files map, so use it only while the lock is still held.
FileState* FileOf(ProcessId process, Handle handle) {
  UserState& s = State();
  const auto p = s.processes.find(process);
  if (p == s.processes.end() || p->second.ended) return nullptr;
  const auto h = p->second.handles.find(handle);
  if (h == p->second.handles.end()) return nullptr;
  const auto f = s.files.find(h->second);
  return f == s.files.end() ? nullptr : &f->second;
}

// Decides under the lock and sends outside it. Setting closed in the same locked step as the count
// reaching 0 leaves one caller to send the close. With a handle and one outstanding request the
// count is 2: Close brings it to 1, then the request's completion brings it to 0 and posts the
// close.
void DereferenceFile(PFILE_OBJECT file, bool may_close_here) {
  bool last = false;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    const auto it = s.files.find(file);
    // A count already at 0 must not be decremented: it is unsigned and would wrap.
    if (it == s.files.end() || it->second.references == 0) return;
    last = --it->second.references == 0 && !it->second.closed;
    if (last) it->second.closed = true;
  }
  if (!last) return;
  if (may_close_here) {
    SendClose(file);
  } else {
    pnp::detail::Post([file] { SendClose(file); });
  }
}

// Ids start again at 1, so an id kept from before can name a different process or request
// afterwards. Nothing is sent to drivers here.
void ResetUserState() {
  UserState& s = State();
  {
    std::lock_guard lock(s.mutex);
    s.processes.clear();
    s.files.clear();
    s.requests.clear();
    s.request_of_irp.clear();
    s.records.clear();
    s.next_process = 1;
    s.next_request = 1;
  }
  ResetSecurity();
}

}  // namespace detail

using namespace detail;

ProcessId CreateProcess(Token token, std::string name) {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  const ProcessId id = s.next_process++;
  ProcessState& process = s.processes[id];
  process.id = id;
  process.token = token;
  process.name = std::move(name);
  return id;
}

// Still answers for an ended process, since EndProcess marks the entry and keeps it.
std::optional<Token> TokenOf(ProcessId process) {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  const auto it = s.processes.find(process);
  if (it == s.processes.end()) return std::nullopt;
  return it->second.token;
}

OpenResult Open(ProcessId process, std::u16string_view path, ACCESS_MASK desired_access,
                ULONG share_access, std::string label) {
  Token token;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    const auto it = s.processes.find(process);
    // This refusal leaves no open record; the later ones go through Refuse and do.
    if (it == s.processes.end() || it->second.ended) return OpenResult{STATUS_INVALID_PARAMETER, 0};
    token = it->second.token;
  }
  PDEVICE_OBJECT device = LookupDevice(NamespacePath(path));
  if (device == nullptr) return Refuse(process, path, STATUS_OBJECT_NAME_NOT_FOUND, label);
  // A device whose driver has not finished setting it up takes no opens yet.
  if (device->Flags & DO_DEVICE_INITIALIZING) return Refuse(process, path, STATUS_NO_SUCH_DEVICE, label);
  ACCESS_MASK granted = 0;
  const NTSTATUS access = CheckAccess(device, token, desired_access, &granted);
  if (!NT_SUCCESS(access)) return Refuse(process, path, access, label);

  PFILE_OBJECT file = nullptr;
  NTSTATUS refusal = STATUS_SUCCESS;
  {
    UserState& s = State();
    // The exclusivity test and the insertion share one locked block, so two opens at once cannot
    // both pass. An entry counts from before its create is sent until it is erased, so a create
    // still running or a close not yet answered also makes the device busy.
    std::lock_guard lock(s.mutex);
    // An exclusive device takes one file object at a time, until that one is closed.
    const bool exclusive_and_open =
        (device->Flags & DO_EXCLUSIVE) &&
        std::any_of(s.files.begin(), s.files.end(),
                    [&](const auto& f) { return f.second.device == device; });
    if (exclusive_and_open) {
      refusal = STATUS_ACCESS_DENIED;
    } else if ((file = NewFileObject(device, granted, share_access)) == nullptr) {
      refusal = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      FileState& state = s.files[file];
      state.file = file;
      state.device = device;
      state.process = process;
      state.granted = granted;
      state.references = 1;  // the create's, which becomes the handle's
    }
  }
  if (!NT_SUCCESS(refusal)) return Refuse(process, path, refusal, label);
  // Holds the device object for as long as the file object refers to it; SendClose gives this
  // back, or the failure path below does.
  ObReferenceObject(device);

  const NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE, granted, share_access);
  if (!NT_SUCCESS(status)) {
    // A file object whose create failed goes away without a cleanup or a close.
    {
      UserState& s = State();
      std::lock_guard lock(s.mutex);
      s.files.erase(file);
    }
    ObDereferenceObject(device);
    return Refuse(process, path, status, label);
  }
  Handle handle = 0;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    ProcessState& owner = s.processes[process];
    // Handles run 4, 8, 12 and are not reused within a process, so a stale one cannot come to mean
    // a later file, and process and handle together identify a successful open's record.
    handle = owner.next_handle;
    owner.next_handle += 4;
    owner.handles[handle] = file;
    s.files[file].handles = 1;
  }
  AddOpenRecord(process, handle, path, status, label);
  return OpenResult{status, handle};
}

NTSTATUS Close(ProcessId process, Handle handle) {
  PFILE_OBJECT file = nullptr;
  bool last_handle = false;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    FileState* state = FileOf(process, handle);
    if (state == nullptr) return STATUS_INVALID_HANDLE;
    // With the handle gone before the cleanup is sent, a second Close of it gets
    // STATUS_INVALID_HANDLE instead of sending another cleanup.
    s.processes[process].handles.erase(handle);
    file = state->file;
    last_handle = --state->handles == 0;
    if (last_handle) state->cleanup_sent = true;
  }
  // The handle's reference is kept until the cleanup is done.
  if (last_handle) SendFileRequest(file, IRP_MJ_CLEANUP);
  // Outstanding requests hold references of their own, so IRP_MJ_CLOSE may come later than this
  // call, when the last of them completes.
  DereferenceFile(file, true);
  return STATUS_SUCCESS;
}

// The process is marked ended last, because FileOf refuses an ended process and Close would then
// fail for its handles. Cancelling does not wait for completion: a request that its driver is slow
// to finish keeps its file object past this call.
NTSTATUS EndProcess(ProcessId process) {
  std::vector<Handle> handles;
  std::vector<RequestId> pending;
  {
    UserState& s = State();
    std::lock_guard lock(s.mutex);
    const auto it = s.processes.find(process);
    if (it == s.processes.end() || it->second.ended) return STATUS_INVALID_PARAMETER;
    // Copied out because Cancel and Close take the lock themselves, and Close erases from the map
    // walked here.
    for (const auto& [handle, file] : it->second.handles) handles.push_back(handle);
    for (const auto& [id, request] : s.requests) {
      const auto file = s.files.find(request.file);
      if (!request.done && file != s.files.end() && file->second.process == process) {
        pending.push_back(id);
      }
    }
  }
  // Its threads end first, and with them their requests are cancelled; then its handles go.
  for (RequestId request : pending) Cancel(request);
  for (Handle handle : handles) Close(process, handle);
  UnregisterProcessDeviceChanges(process);
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  s.processes[process].ended = true;
  return STATUS_SUCCESS;
}

PFILE_OBJECT FileObjectOf(ProcessId process, Handle handle) {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  FileState* state = FileOf(process, handle);
  return state ? state->file : nullptr;
}

std::vector<IoRecord> IoRecords() {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  return s.records;
}

// Searches from the newest record and stops at the first match; for handle 0, shared by a
// process's refused opens, that is the latest refusal. Requests issued afterwards pick up the new
// text through HandleLabel, while those already logged keep the old one.
void LabelHandle(ProcessId process, Handle handle, std::string label) {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) {
    if (it->kind == IoRecord::Kind::Open && it->process == process && it->handle == handle) {
      it->label = label;
      it->handle_label = std::move(label);
      return;
    }
  }
}

std::vector<FileInfo> LiveFiles() {
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  std::vector<FileInfo> files;
  for (const auto& [file, state] : s.files) {
    // A closed entry can linger while its IRP_MJ_CLOSE waits to be sent or answered.
    if (state.closed) continue;
    files.push_back({file, state.device, state.handles,
                     static_cast<ULONG>(state.outstanding.size()), state.cleanup_sent});
  }
  return files;
}

// Also true for a file whose handle is gone but which a request still references, and for one
// whose create is still running.
bool detail::FilesOpenOnStack(PDEVICE_OBJECT pdo) {
  const std::vector<PDEVICE_OBJECT> stack = pnp::detail::StackOf(pdo);
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  return std::any_of(s.files.begin(), s.files.end(), [&](const auto& f) {
    return !f.second.closed && std::find(stack.begin(), stack.end(), f.second.device) != stack.end();
  });
}

// Stricter than FilesOpenOnStack: a file kept only by an outstanding request, or still in its
// create, is left out. It counts file objects, which equals handles because Open gives each file
// one.
ULONG OpenHandlesOnStack(PDEVICE_OBJECT pdo) {
  const std::vector<PDEVICE_OBJECT> stack = pnp::detail::StackOf(pdo);
  UserState& s = State();
  std::lock_guard lock(s.mutex);
  ULONG open = 0;
  for (const auto& [file, state] : s.files) {
    if (state.handles > 0 && std::find(stack.begin(), stack.end(), state.device) != stack.end()) {
      ++open;
    }
  }
  return open;
}

}  // namespace kernel::user
