// The I/O manager's user-mode side, as the Win32 stand-in and the simulator call it: processes
// with a security token and a handle table, files opened on devices through "\DosDevices",
// overlapped read, write and device control, cancellation, and registrations for
// target-device-change notifications on a handle.
//
// Every call may be made from any thread at PASSIVE_LEVEL. Opening a file sends IRP_MJ_CREATE to
// the top of the device's stack; closing the last handle of a file object sends IRP_MJ_CLEANUP
// at once, and IRP_MJ_CLOSE follows when the file object's last reference goes (its last
// outstanding request completed). A request is an IRP of the I/O manager's own; when it
// completes, its status and Information go to the caller's IO_STATUS_BLOCK, its event is set and
// its completion callback runs, as the platform finishes a user request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kapi/kernel.h"

namespace kernel::user {

// ---- Access rights --------------------------------------------------------------------------
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;
constexpr ACCESS_MASK kSynchronize = 0x00100000;
constexpr ACCESS_MASK kGenericRead = 0x80000000;
constexpr ACCESS_MASK kGenericWrite = 0x40000000;
constexpr ACCESS_MASK kGenericExecute = 0x20000000;
constexpr ACCESS_MASK kGenericAll = 0x10000000;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;
// The generic rights mapped to a file's specific rights, as the platform maps them for files
// and devices.
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;
ACCESS_MASK MapGenericFileRights(ACCESS_MASK access);

// ---- Processes ------------------------------------------------------------------------------
// Who a process runs as: the local system account, a member of the Administrators group, or an
// ordinary user (a member of Users only).
enum class Token { System, Admin, User };
const char* TokenName(Token token);  // "system", "admin", "user"

// A process's number: from 1 in creation order, never reused on one machine. 0 is no process.
using ProcessId = uint32_t;
ProcessId CreateProcess(Token token, std::string name = {});
// The process ends: each handle it still holds is closed as CloseHandle closes it (cleanup now,
// close when the file object's last request is done) and its registrations are withdrawn.
// Returns STATUS_INVALID_PARAMETER for a process that does not exist or has ended.
NTSTATUS EndProcess(ProcessId process);
std::optional<Token> TokenOf(ProcessId process);

// ---- Files and handles ----------------------------------------------------------------------
// A handle value in its process's table: multiples of 4 from 4. 0 is never a handle.
using Handle = uint32_t;

struct OpenResult {
  NTSTATUS status = STATUS_SUCCESS;
  Handle handle = 0;  // 0 unless status is a success
};
// Opens "\\.\NAME" (the device "\DosDevices\NAME" leads to); "\DosDevices\NAME", "\??\NAME" and
// "\Device\NAME" are accepted too. Fails with STATUS_OBJECT_NAME_NOT_FOUND for a name that leads
// to no device; STATUS_NO_SUCH_DEVICE for a device still initializing (DO_DEVICE_INITIALIZING);
// STATUS_ACCESS_DENIED when the device's security refuses the token the desired access, or the
// device is exclusive (DO_EXCLUSIVE) and already open; or with the status the driver's
// IRP_MJ_CREATE completed with. `desired_access` may hold generic rights; `label` names the
// open in reports.
OpenResult Open(ProcessId process, std::u16string_view path,
                ACCESS_MASK desired_access = kGenericRead | kGenericWrite, ULONG share_access = 0,
                std::string label = {});
// CloseHandle: STATUS_INVALID_HANDLE for a handle the process does not have.
NTSTATUS Close(ProcessId process, Handle handle);
// The file object behind a handle (no reference taken), or nullptr.
PFILE_OBJECT FileObjectOf(ProcessId process, Handle handle);

// ---- Requests -------------------------------------------------------------------------------
enum class RequestKind { Read, Write, DeviceControl };
const char* RequestKindName(RequestKind kind);  // "read", "write", "ioctl"

// A request's number: from 1 in the order requests were issued on one machine. 0 is none.
using RequestId = uint32_t;
// Called once for every issued request, in the thread that completes it (a driver's, possibly at
// DISPATCH_LEVEL, possibly before Issue has returned): it must not block or call into this API.
using CompletionCallback = std::function<void(RequestId request, const IO_STATUS_BLOCK& result)>;

struct Request {
  RequestKind kind = RequestKind::Read;
  ULONG control_code = 0;  // DeviceControl: the IOCTL code (its low two bits are the method)
  // Write: the data. DeviceControl: the input buffer.
  const void* input = nullptr;
  ULONG input_length = 0;
  // Read: where the data goes. DeviceControl: the output buffer. Both buffers must stay valid
  // until the request has completed, as an overlapped caller's buffers must.
  void* output = nullptr;
  ULONG output_length = 0;
  LONGLONG offset = 0;  // Read and Write: the byte offset
  // Written at completion (an OVERLAPPED's Internal and InternalHigh have this layout) and
  // signalled at completion. Both are left untouched for a request that failed without pending:
  // the error is Issue's answer then, as the platform returns it from the call itself.
  PIO_STATUS_BLOCK io_status = nullptr;
  PKEVENT event = nullptr;
  CompletionCallback on_complete;
  std::string label;  // the name reports give the request ("" for none)
};

struct IssueResult {
  // What the caller sees at once: STATUS_PENDING while the request is pending, else its final
  // status. STATUS_INVALID_HANDLE for a handle the process does not have; STATUS_ACCESS_DENIED
  // for a read or write the handle was not opened for; STATUS_INSUFFICIENT_RESOURCES when no IRP
  // could be allocated.
  NTSTATUS status = STATUS_SUCCESS;
  RequestId request = 0;  // 0 when nothing was sent to the driver
};
// Sends the request to the top of the file's device stack in the calling thread.
IssueResult Issue(ProcessId process, Handle handle, Request request);

// The final status and Information of a completed request; nothing while it is pending (or for
// an unknown request).
std::optional<IO_STATUS_BLOCK> ResultOf(RequestId request);
// Blocks until the request has completed and returns its result.
IO_STATUS_BLOCK Wait(RequestId request);

// IoCancelIrp on the request if it is still pending: true when a cancel routine was called.
bool Cancel(RequestId request);
// CancelIo: IoCancelIrp on each pending request the calling thread issued on that handle.
// STATUS_INVALID_HANDLE for a handle the process does not have.
NTSTATUS CancelIo(ProcessId process, Handle handle);

// ---- Target-device-change notifications -----------------------------------------------------
// The platform's own target-device events; a driver may report only GUIDs of its own.
// {CB3A4006-46F0-11D0-B08F-00609713053F}
inline constexpr GUID kGuidTargetDeviceQueryRemove = {
    0xCB3A4006, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
// {CB3A4007-46F0-11D0-B08F-00609713053F}
inline constexpr GUID kGuidTargetDeviceRemoveCancelled = {
    0xCB3A4007, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
// {CB3A4008-46F0-11D0-B08F-00609713053F}
inline constexpr GUID kGuidTargetDeviceRemoveComplete = {
    0xCB3A4008, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
// The event category every driver-defined (custom) notification is delivered under.
// {ACA73F8E-8D23-11D1-AC7D-0000F87571D0}
inline constexpr GUID kGuidPnpCustomNotification = {
    0xACA73F8E, 0x8D23, 0x11D1, {0xAC, 0x7D, 0x00, 0x00, 0xF8, 0x75, 0x71, 0xD0}};
bool IsPlatformDeviceEvent(const GUID& event);
bool SameGuid(const GUID& a, const GUID& b);

// Called on the PnP manager's thread, at PASSIVE_LEVEL. `event` is the platform's event GUID for
// query-remove, remove-cancelled and remove-complete, with an empty record; for a custom
// notification it is GUID_PNP_CUSTOM_NOTIFICATION and `record` is the driver's whole record
// (TARGET_DEVICE_CUSTOM_NOTIFICATION, Size bytes, the driver's own GUID in its Event field) with
// FileObject set to the registration's file object. The bytes are valid only during the call.
// For a query-remove, a failure status refuses the removal; other results are not looked at.
using DeviceChangeCallback =
    std::function<NTSTATUS(const GUID& event, std::span<const uint8_t> record)>;
// A registration's number: from 1 on one machine, never reused. 0 is none.
using RegistrationId = uint32_t;
struct RegisterResult {
  NTSTATUS status = STATUS_SUCCESS;  // STATUS_INVALID_HANDLE for a handle the process lacks
  RegistrationId registration = 0;
};
// Registers for the target-device-change notifications of the device stack the handle's file
// object was opened on (as a kernel registration for EventCategoryTargetDeviceChange on that file
// object). The registration ends with UnregisterDeviceChange, or when its process ends.
RegisterResult RegisterDeviceChange(ProcessId process, Handle handle,
                                    DeviceChangeCallback callback);
// STATUS_INVALID_PARAMETER for a registration that does not exist (or was withdrawn already).
// Once it returns, the callback is not called again.
NTSTATUS UnregisterDeviceChange(RegistrationId registration);

// ---- Device security (the installation's) ---------------------------------------------------
enum class DeviceSecurity {
  Default,                    // SYSTEM and Administrators all access; everyone read and write
  SystemAndAdministrators,    // SYSTEM and Administrators all access; nobody else any
};
// The installation's descriptor for a device created later with this name ("\Device\X"); it
// stays for every device of that name created on this machine.
void SetDeviceSecurity(std::u16string device_name, DeviceSecurity security);

// ---- Status codes as Win32 callers see them -------------------------------------------------
// The Win32 error for an NTSTATUS, as the platform translates it (0 for success;
// ERROR_IO_PENDING for STATUS_PENDING; ERROR_MR_MID_NOT_FOUND, 317, for a code it has no
// translation for).
ULONG Win32ErrorOf(NTSTATUS status);

// ---- For reports ----------------------------------------------------------------------------
struct IoRecord {
  enum class Kind { Open, Read, Write, DeviceControl };
  Kind kind = Kind::Open;
  ProcessId process = 0;
  Handle handle = 0;        // the handle made (open) or used (requests); 0 for a failed open
  RequestId request = 0;    // 0 for an open
  std::string label;        // the request's label; for an open, the open's
  std::string handle_label; // the label of the open that made the handle (requests and opens)
  std::u16string path;      // an open's path
  NTSTATUS status = STATUS_PENDING;  // final status; STATUS_PENDING while pending
  ULONG_PTR information = 0;
  int issued_step = -1;
  std::optional<int> completed_step;  // nothing while pending
  bool cancelled = false;             // Cancel or CancelIo was called on it while pending
  uint64_t sequence = 0;              // NextSequence() when it was issued (an open: made)
  std::optional<uint64_t> completed_sequence;  // and when it completed
};
// Every open and request of this machine, in the order they were made.
std::vector<IoRecord> IoRecords();
// Names an open's record after the fact.
void LabelHandle(ProcessId process, Handle handle, std::string label);

// File objects still alive (a handle open or a request outstanding), for reports and tests.
struct FileInfo {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;  // the device opened
  ULONG handles = 0;
  ULONG outstanding_requests = 0;
  bool cleanup_sent = false;
};
std::vector<FileInfo> LiveFiles();
// The number of file objects open on any device of that PDO's stack (handles, not references).
ULONG OpenHandlesOnStack(PDEVICE_OBJECT pdo);

}  // namespace kernel::user
