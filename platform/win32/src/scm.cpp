// The service control manager: the database, starting services, controls, status reports, and
// the dispatcher protocol of the service's side.
#include "scm.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <stdexcept>

#include "injected_faults.h"
#include "kernel/resources.h"
#include "kernel/system.h"
#include "modules.h"
#include "process.h"
#include "scheduler.h"

namespace win32 {
namespace detail {
namespace {

// Keeps a table of services and carries work between a controller and the program that runs each
// service. StartService loads the module, starts its process and waits until
// StartServiceCtrlDispatcherW marks the record connected. A control then travels as a shared
// ControlRequest: ControlService or SendDeviceEvent queues it, the dispatcher's loop pops it and
// runs the registered handler, and the sender wakes when it is marked done. SetServiceStatus moves
// the service's state and, on SERVICE_STOPPED, ends that loop. All of this state is guarded by the
// scheduler's one lock, which is released while a module loads and while program code runs.
struct Database {
  std::list<ServiceRecord> services;  // stable addresses: status handles point at them
  // Reports made through SetServiceStatus with a known handle and a non-null status, refused ones
  // included, each with its error code.
  std::vector<StatusReport> history;
  // Filled by ControlService alone, for installed services; device events leave no entry here.
  std::vector<ControlRecord> controls;
  // Counts up by 0x10 for each service that registers a handler: 0x00100000, then 0x00100010. It
  // starts above zero because a null handle means that none was given out yet.
  uintptr_t next_status_handle = 0x00100000;
};

// Built on first use. It takes no lock itself, so the caller must hold the scheduler's lock for as
// long as it uses anything inside.
Database& database() {
  static Database d;
  return d;
}

// The manager waits this long for a service to connect or a handler to answer.
constexpr auto kServiceTimeout = std::chrono::seconds(30);

// Compares without regard to case, one char at a time, so "Spooler" and "SPOOLER" are one service.
// The four-iterator form of std::equal also returns false when the lengths differ, without reading
// past the shorter name.
bool SameName(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The pointer stays good while other services are added, since the list does not move its
// elements; only ResetServices destroys them.
ServiceRecord* Find(const std::string& name) {
  for (auto& service : database().services) {
    if (SameName(service.config.name, name)) return &service;
  }
  return nullptr;
}

// Goes by name only. The record may by now belong to another process of the same service, so
// callers also compare service->process with their own process.
ServiceRecord* ServiceOfProcess(const Process& process) {
  return process.service.empty() ? nullptr : Find(process.service);
}

// Every control still queued is answered: the service is gone.
void DropQueue(ServiceRecord& service) {
  // Only marks the requests; the senders wait on `done` and look again at the next Changed(),
  // which the dispatcher and SetServiceStatus call after this. A control that the dispatcher has
  // already popped is not in the queue and keeps its handler's own result.
  for (auto& request : service.queue) {
    request->done = true;
    request->result = ERROR_SERVICE_NOT_ACTIVE;
  }
  service.queue.clear();
}

// Leaves the exit codes and the service type alone, so ServiceProcessEnded can add its exit code
// afterwards and InstallService can fill in the type.
void MarkStopped(ServiceRecord& service) {
  service.stopped = true;
  service.status.dwCurrentState = SERVICE_STOPPED;
  service.status.dwControlsAccepted = 0;
  service.status.dwCheckPoint = 0;
  service.status.dwWaitHint = 0;
}

// Runs as the process-ended hook and brings the record back to a state from which StartService can
// start it again. The status handle is kept, so a later run of the service registers under the
// same value.
void ServiceProcessEnded(Process& process) {
  ServiceRecord* service = ServiceOfProcess(process);
  // A process keeps its service's name after the record has moved on; without the second test, a
  // late end would wipe the state of another process.
  if (service == nullptr || service->process != &process) return;
  if (!service->stopped) {
    MarkStopped(*service);  // the process went away without reporting its end
    service->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  DropQueue(*service);
  // StartService answers ERROR_SERVICE_ALREADY_RUNNING for as long as this pointer is set.
  service->process = nullptr;
  service->connected = false;
  service->handler = nullptr;
}

using ProgramEntry = WIN32_PROGRAM_ENTRY;

// Loads the program module and finds its entry; ERROR_MOD_NOT_FOUND when either is missing.
DWORD LoadProgram(const std::string& module_name, const std::string& path,
                  const kernel::Module*& module, ProgramEntry& entry) {
  // Only std::runtime_error becomes an error code; any other exception goes on to the caller.
  try {
    // A module that is already loaded is used again, and `path` then plays no part.
    module = kernel::FindModule(module_name);
    if (module == nullptr) {
      module = &kernel::LoadModuleFile(module_name,
                                       path.empty() ? kernel::ModulePath(module_name) : path);
    }
  } catch (const std::runtime_error&) {
    return ERROR_MOD_NOT_FOUND;
  }
  // The null test matters: on Linux a null handle is RTLD_DEFAULT, and dlsym would search the
  // whole running program for the entry instead of failing.
  entry = module->handle != nullptr
              ? reinterpret_cast<ProgramEntry>(dlsym(module->handle, WIN32_PROGRAM_ENTRY_NAME))
              : nullptr;
  return entry != nullptr ? ERROR_SUCCESS : ERROR_MOD_NOT_FOUND;
}

// The program's first thread: the entry with the program's name as its only argument. The
// process ends when it returns.
void StartProgram(Process& process, ProgramEntry entry, const std::string& name) {
  // The lambda keeps a reference to `process`, so the Process object must outlive this thread; the
  // name is copied because the caller's string may be gone by then.
  StartThread(process, [entry, name, &process] {
    std::u16string program = kernel::FromUtf8(name);
    // The argument points into `program` on this thread's stack and is valid only until the entry
    // returns. The closing nullptr ends the array as C programs expect of argv.
    WCHAR* argv[] = {program.data(), nullptr};
    const int result = entry(1, argv);
    // Taken only after the entry has returned, since the program's own API calls lock the same
    // mutex. RunProgram reads the exit code under this lock.
    Scheduler::Lock lock(Scheduler::Get().mutex());
    process.exit_code = result;
    return static_cast<DWORD>(result);
  }, false, true);
}

// Relies on the states being numbered without gaps from SERVICE_STOPPED (1) to SERVICE_PAUSED (7),
// so 0 and 8 are both refused.
bool KnownState(DWORD state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED; }

// SetServiceStatus refuses a report with any bit outside this mask, so a newly supported accept
// bit has to be added here as well as in AcceptBitOf.
constexpr DWORD kKnownAccepts = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE |
                                SERVICE_ACCEPT_NETBINDCHANGE |
                                SERVICE_ACCEPT_HARDWAREPROFILECHANGE | SERVICE_ACCEPT_POWEREVENT;

// The accepted-controls bit that admits a control below 128; 0 where none does.
DWORD AcceptBitOf(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_ACCEPT_NETBINDCHANGE;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: return SERVICE_ACCEPT_HARDWAREPROFILECHANGE;
    case SERVICE_CONTROL_POWEREVENT: return SERVICE_ACCEPT_POWEREVENT;
    // Refusal turns 0 into ERROR_INVALID_SERVICE_CONTROL. SERVICE_CONTROL_DEVICEEVENT ends up here
    // too, so it cannot be sent through ControlService, only through SendDeviceEvent.
    default: return 0;
  }
}

// The manager's answer to a control before any handler sees it; nullopt when it goes on.
std::optional<DWORD> Refusal(const ServiceRecord& service, DWORD control) {
  // The order of the checks decides which error a caller sees: a control out of range is invalid
  // even when the service is not running.
  if (control == 0 || control > SERVICE_USER_DEFINED_CONTROL_LAST) return ERROR_INVALID_PARAMETER;
  if (service.stopped || !service.connected) return ERROR_SERVICE_NOT_ACTIVE;
  // Interrogation and user-defined controls need no accept bit and also pass while a start or stop
  // is pending.
  if (control == SERVICE_CONTROL_INTERROGATE || control >= SERVICE_USER_DEFINED_CONTROL_FIRST) {
    return std::nullopt;
  }
  const DWORD state = service.status.dwCurrentState;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  const DWORD bit = AcceptBitOf(control);
  // For example, a running service that reported only SERVICE_ACCEPT_STOP lets a stop through,
  // while a pause needs SERVICE_ACCEPT_PAUSE_CONTINUE, finds that bit clear and is refused.
  if (bit == 0 || (service.status.dwControlsAccepted & bit) == 0) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  return std::nullopt;
}


}  // namespace

ServiceRecord* ServiceForProcess(const Process& process) {
  ServiceRecord* service = ServiceOfProcess(process);
  return service != nullptr && service->process == &process ? service : nullptr;
}

ServiceRecord* ServiceOfStatusHandle(SERVICE_STATUS_HANDLE handle) {
  // Needed because a service that never registered a handler holds a null status handle, and a
  // null argument would match it.
  if (handle == nullptr) return nullptr;
  for (auto& service : database().services) {
    if (service.status_handle == handle) return &service;
  }
  return nullptr;
}

bool QueueControl(ServiceRecord& service, const std::shared_ptr<ControlRequest>& request) {
  if (!service.connected || service.handler == nullptr || service.stopped) return false;
  // Records the sender's place, which the dispatcher follows before it runs the handler.
  request->cause = kernel::CurrentPlace();
  service.queue.push_back(request);
  // The dispatcher sleeps in Scheduler::Wait; this makes its condition be asked again, and it then
  // takes the request off the queue.
  Scheduler::Get().Changed();
  return true;
}

// Destroys the records, so no dispatcher or waiting sender may still hold a pointer to one. Takes
// no lock itself.
void ResetServices() {
  database().services.clear();
  database().history.clear();
  database().controls.clear();
  database().next_status_handle = 0x00100000;
}

// Counts only controls that are still queued. One whose handler is running has left the queue, but
// its dispatcher thread is then runnable, which the scheduler tracks.
bool ServicesIdle() {
  for (const auto& service : database().services) {
    if (!service.queue.empty()) return false;
  }
  return true;
}

void RegisterServiceHooks() { OnProcessEnded(ServiceProcessEnded); }

}  // namespace detail

using namespace detail;

void InstallService(const ServiceConfig& config) {
  if (config.name.empty()) throw std::invalid_argument("service: the name is empty");
  if (config.module.empty()) {
    throw std::invalid_argument("service " + config.name + ": no program module given");
  }
  // The interactive flag is masked out before comparing, so own-process (0x10) passes with or
  // without it (0x110), while a shared-process type (0x20) is refused.
  if ((config.service_type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS) {
    throw std::invalid_argument("service " + config.name +
                                ": only own-process services are supported");
  }
  // SERVICE_DISABLED (4) is the highest start type, so one comparison covers the range.
  if (config.start_type > SERVICE_DISABLED) {
    throw std::invalid_argument("service " + config.name + ": unknown start type " +
                                std::to_string(config.start_type));
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Looked up under the same lock that covers the insertion, so two installs of one name cannot
  // both succeed. The comparison ignores case.
  if (Find(config.name) != nullptr) {
    throw std::invalid_argument("service " + config.name + ": already installed");
  }
  ServiceRecord& service = database().services.emplace_back();
  service.config = config;
  MarkStopped(service);
  service.status.dwServiceType = config.service_type;
}

std::vector<ServiceConfig> InstalledServices() {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  std::vector<ServiceConfig> configs;
  for (const auto& service : database().services) configs.push_back(service.config);
  return configs;
}

// Returns once the service's dispatcher has connected, not once the service reports
// SERVICE_RUNNING; the state may still be SERVICE_START_PENDING then.
uint32_t StartService(const std::string& name) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ServiceRecord* service = Find(name);
  if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (service->config.start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (service->process != nullptr) return ERROR_SERVICE_ALREADY_RUNNING;
  // Loading can take a while, and every API call that needs this lock would stand still meanwhile.
  lock.unlock();
  const kernel::Module* module = nullptr;
  ProgramEntry entry = nullptr;
  // ERROR_SUCCESS is 0, so the body runs for any failure; the record has not been changed yet and
  // still reads as stopped.
  if (DWORD error = LoadProgram(service->config.module, service->config.path, module, entry)) {
    return error;
  }
  lock.lock();
  HandleOfModule(module);
  Process& process = NewProcess(module);
  process.service = service->config.name;
  process.account = service->config.account;
  process.interactive = (service->config.service_type & SERVICE_INTERACTIVE_PROCESS) != 0;
  // The record must be complete before the program starts: the dispatcher checks `process` to see
  // that the manager started it, and with `stopped` still true its loop would end at once and
  // SetServiceStatus would refuse each report.
  service->process = &process;
  service->stopped = false;
  // Replaces the whole status, so an exit code left by an earlier run does not show through.
  service->status = SERVICE_STATUS{service->config.service_type, SERVICE_START_PENDING, 0, 0, 0, 0,
                                   0};
  StartProgram(process, entry, service->config.module);
  // The start is done once the dispatcher has connected and started the service's thread.
  const bool connected = Scheduler::Get().WaitUntil(
      lock, [&] { return service->connected || process.ended; }, kServiceTimeout);
  // The wait also ends when the process ends, hence the second test: a program that exits without
  // connecting gives the same error as one that takes over 30 seconds.
  if (!connected || !service->connected) return ERROR_SERVICE_REQUEST_TIMEOUT;
  return ERROR_SUCCESS;
}

void StartAutoStartServices() {
  // Works on a copy, in installation order. The lock is free again by the time StartService takes
  // it; std::mutex cannot be locked twice by one thread. A failed start does not hold back the
  // services after it.
  for (const auto& config : InstalledServices()) {
    if (config.start_type == SERVICE_AUTO_START) StartService(config.name);
  }
  WaitForQuiescence();
}

// Every control to an installed service is recorded, refused or not. An unknown name returns
// early, leaving no record and `status` unwritten.
uint32_t ControlService(const std::string& name, uint32_t control, SERVICE_STATUS* status) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ServiceRecord* service = Find(name);
  if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  // The place is taken before the control is queued, so before anything the handler does in
  // answer.
  ControlRecord record{kernel::CurrentStep(), service->config.name, control, 0, false, kernel::NextPlace()};
  std::optional<DWORD> refusal = Refusal(*service, control);
  if (!refusal) {
    auto request = std::make_shared<ControlRequest>();
    request->control = control;
    // Reached by what Refusal passes in any state. Just after StartService, for example, a stop is
    // refused there as start-pending, but an interrogate gets this far and fails for want of a
    // handler.
    if (!QueueControl(*service, request)) {
      refusal = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // started, but no handler registered yet
    } else {
      record.reached_handler = true;
      // The dispatcher needs the lock to take and answer the request, so it must be free during
      // the wait. The request is shared, so an answer that comes after the timeout still has
      // somewhere to go.
      if (!Scheduler::Get().WaitUntil(lock, [&] { return request->done; }, kServiceTimeout)) {
        refusal = ERROR_SERVICE_REQUEST_TIMEOUT;
      } else {
        refusal = request->result;
      }
    }
  }
  // Every path above has set `refusal` by now; despite its name it also carries the handler's own
  // answer, which may be success.
  record.result = *refusal;
  database().controls.push_back(record);
  // Copied after the handler has answered, so it includes any status the handler reported while it
  // ran.
  if (status != nullptr) *status = service->status;
  return record.result;
}

// Skips Refusal and the accept bits: the event is queued whenever the service has a dispatcher and
// a handler. `has_event_data` keeps an empty record apart from none, as the handler gets a null
// pointer only for the latter.
uint32_t SendDeviceEvent(const std::string& name, uint32_t event_type,
                         const std::optional<std::vector<uint8_t>>& record) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ServiceRecord* service = Find(name);
  if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
  auto request = std::make_shared<ControlRequest>();
  request->control = SERVICE_CONTROL_DEVICEEVENT;
  request->event_type = event_type;
  request->has_event_data = record.has_value();
  if (record) request->event_data = *record;
  if (!QueueControl(*service, request)) return ERROR_SERVICE_NOT_ACTIVE;
  if (!Scheduler::Get().WaitUntil(lock, [&] { return request->done; }, kServiceTimeout)) {
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return request->result;
}

uint32_t ServiceState(const std::string& name) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ServiceRecord* service = Find(name);
  // An unknown name reads the same as an installed service that is stopped.
  return service != nullptr ? service->status.dwCurrentState : SERVICE_STOPPED;
}

std::vector<StatusReport> StatusHistory() {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  return database().history;
}

std::vector<ControlRecord> ControlResults() {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  return database().controls;
}

// Blocks until the program has ended and returns its exit code. After an hour it stops waiting and
// returns whatever the exit code holds at that point.
int RunProgram(const std::string& module_name, const std::string& path) {
  const kernel::Module* module = nullptr;
  ProgramEntry entry = nullptr;
  if (LoadProgram(module_name, path, module, entry) != ERROR_SUCCESS) {
    throw std::runtime_error("program " + module_name + ": no such module or no entry " +
                             WIN32_PROGRAM_ENTRY_NAME);
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Checked under the same hold of the lock that creates the process, so two callers cannot both
  // get past it.
  if (ProgramRunning(module)) {
    // A second process would share the running one's globals and tear them.
    throw std::runtime_error("program " + module_name + ": already running; the stand-in runs "
                             "one process of a program at a time");
  }
  HandleOfModule(module);
  Process& process = NewProcess(module);
  process.token = kernel::user::Token::Admin;  // the operator, at the interactive desktop
  StartProgram(process, entry, module_name);
  Scheduler::Get().WaitUntil(lock, [&] { return process.ended; }, std::chrono::hours(1));
  return process.exit_code;
}

}  // namespace win32

// ---- The service's side ---------------------------------------------------------------------

using namespace win32;
using namespace win32::detail;

extern "C" {

// Turns the program's first thread into the one that runs the service's handler, and returns only
// when the service is over. If the process ends first, Wait throws ThreadTerminated through this
// frame, and ServiceProcessEnded does the cleaning up.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (CallFails("StartServiceCtrlDispatcherW", __builtin_return_address(0))) return FALSE;
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  ServiceRecord* service = process.service.empty() ? nullptr : Find(process.service);
  if (service == nullptr || service->process != &process) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);  // not started by the manager
    return FALSE;
  }
  if (service->connected) {
    SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
    return FALSE;
  }
  // An own-process service runs the table's first entry, whatever its name.
  const LPSERVICE_MAIN_FUNCTIONW service_main = table[0].lpServiceProc;
  const std::u16string name = table[0].lpServiceName;
  // Shared with the main routine's thread, which may outlive this call.
  auto main_returned = std::make_shared<bool>(false);
  // Started with the lock held: the main routine's RegisterServiceCtrlHandlerExW has to wait for
  // the lock and so cannot find `connected` still false.
  StartThread(process, [service_main, name, main_returned] {
    std::u16string argument = name;
    LPWSTR argv[] = {argument.data(), nullptr};
    service_main(1, argv);
    Scheduler::Lock lock(Scheduler::Get().mutex());
    *main_returned = true;
    // Makes the loop below look at the flag again; otherwise a main routine that returned without
    // a handler would leave the dispatcher blocked.
    Scheduler::Get().Changed();
    return DWORD{0};
  }, false);
  // This is what StartService waits for.
  service->connected = true;
  Scheduler::Get().Changed();

  const auto terminated = [&process] { return process.ending; };
  for (;;) {
    // A control to run, or the end: SERVICE_STOPPED reported, or the main routine returned
    // without ever registering a handler (nothing can reach the service then).
    auto next = Scheduler::Get().Wait<std::shared_ptr<ControlRequest>>(
        lock,
        [&]() -> std::optional<std::shared_ptr<ControlRequest>> {
          if (!service->queue.empty()) {
            auto request = service->queue.front();
            service->queue.pop_front();
            return request;
          }
          if (service->stopped || (*main_returned && service->handler == nullptr)) {
            // An empty pointer inside a filled optional means the end; std::nullopt on the next
            // return means keep waiting.
            return std::shared_ptr<ControlRequest>();
          }
          return std::nullopt;
        },
        terminated, std::nullopt, true);
    if (next && *next) kernel::Follow((*next)->cause);
    // There is no deadline, so Wait either returns a value or throws, and `next` is filled here.
    std::shared_ptr<ControlRequest> request = *next;
    if (!request) break;
    // Read under the lock, because the program may register another handler while this one runs.
    const LPHANDLER_FUNCTION_EX handler = service->handler;
    LPVOID context = service->context;
    // Handlers commonly call SetServiceStatus or SetEvent, which take this same mutex; calling
    // with it held would deadlock.
    lock.unlock();
    const DWORD result =
        handler(request->control, request->event_type,
                request->has_event_data ? request->event_data.data() : nullptr, context);
    lock.lock();
    // Stored together with `done` under the lock, so a sender that sees `done` also sees the
    // result.
    request->result = result;
    request->done = true;
    Scheduler::Get().Changed();
  }
  // Applies when the main routine returned without a handler, and so without a way to report its
  // own stop.
  if (!service->stopped) MarkStopped(*service);
  DropQueue(*service);
  // The process pointer stays set until the process itself ends, so the service cannot be started
  // again while its program is still finishing.
  service->connected = false;
  Scheduler::Get().Changed();
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  if (CallFails("RegisterServiceCtrlHandlerExW", __builtin_return_address(0))) return nullptr;
  if (name == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  ServiceRecord* service = process.service.empty() ? nullptr : Find(process.service);
  // The dispatcher must have connected first; a program that registers its handler before calling
  // it gets this error.
  if (service == nullptr || service->process != &process || !service->connected) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  // In an own-process service the name is not checked: the process has only the one service.
  service->handler = handler;
  service->context = context;
  // Registering again replaces the handler and context but keeps the handle, so a handle the
  // program saved earlier still works.
  if (service->status_handle == nullptr) {
    service->status_handle = reinterpret_cast<SERVICE_STATUS_HANDLE>(database().next_status_handle);
    database().next_status_handle += 0x10;
  }
  Scheduler::Get().Changed();
  return service->status_handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  // An injected failure does not return at once: the attempt still has to reach the history below.
  const bool injected = CallFails("SetServiceStatus", __builtin_return_address(0));
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ServiceRecord* service = ServiceOfStatusHandle(handle);
  DWORD error = injected ? GetLastError() : ERROR_SUCCESS;
  if (error == ERROR_SUCCESS) {
    if (service == nullptr || service->stopped) {
      // No such handle, or the service it belonged to has stopped.
      error = ERROR_INVALID_HANDLE;
    } else if (status == nullptr) {
      error = ERROR_INVALID_PARAMETER;
    } else if (!KnownState(status->dwCurrentState) ||
               status->dwServiceType != service->config.service_type ||
               (status->dwControlsAccepted & ~kKnownAccepts) != 0) {
      error = ERROR_INVALID_DATA;
    }
  }
  // Refused reports are kept too, with their error. Those with an unknown handle or a null status
  // are not, as there is no service or no status to record.
  if (service != nullptr && status != nullptr) {
    database().history.push_back(
        StatusReport{kernel::CurrentStep(), service->config.name, *status, error, kernel::NextPlace()});
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  // Reached only by an accepted report; a refused one leaves the previous status in force.
  service->status = *status;
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // Ends the dispatcher's loop at its next look, and makes later reports on this handle fail
    // with ERROR_INVALID_HANDLE until the service is started again.
    service->stopped = true;
    DropQueue(*service);
  }
  Scheduler::Get().Changed();
  return TRUE;
}

}  // extern "C"
