// The service control manager as the platform and the simulator drive it: the database of
// installed services, starting them, sending controls, and what every service reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/system.h"

#include "win32api/service.h"
#include "win32api/winerror.h"

namespace win32 {

// One service of the installation. The program is a module loaded by name, as the drivers'
// modules are (kernel::ModulePath), and entered at its exported program entry.
struct ServiceConfig {
  std::string name;     // "FERROSVC"
  std::string module;   // "ferrowatch"
  std::string path{};   // empty: where the loader finds the module by name
  uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  uint32_t start_type = SERVICE_AUTO_START;
  std::string account = "LocalSystem";
};

// Adds a service to the database. Throws std::invalid_argument naming the problem for an empty
// or duplicate name, a module that is not given, or a service type other than own process.
void InstallService(const ServiceConfig& config);
std::vector<ServiceConfig> InstalledServices();

// Starts every SERVICE_AUTO_START service in the order installed (boot calls this once the
// drivers have started) and waits until each has settled (quiescence, below).
void StartAutoStartServices();
// Starts one service: its program in a process of its own, the entry on the process's first
// thread. Returns the Win32 error the controller gets: 0, ERROR_SERVICE_DOES_NOT_EXIST,
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_MOD_NOT_FOUND (the module could
// not be loaded, or has no program entry).
uint32_t StartService(const std::string& name);

// Sends a control as ControlService does and returns the Win32 error the controller gets: the
// handler's result when it was called (NO_ERROR, or its own error such as
// ERROR_CALL_NOT_IMPLEMENTED), otherwise the manager's refusal, checked in this order:
// - ERROR_SERVICE_DOES_NOT_EXIST for a service that is not installed;
// - ERROR_INVALID_PARAMETER for 0 and codes above 255, which are no controls at all;
// - ERROR_SERVICE_NOT_ACTIVE when the service is stopped or was never started;
// - SERVICE_CONTROL_INTERROGATE and the service's own codes 128-255 always reach the handler;
// - ERROR_SERVICE_CANNOT_ACCEPT_CTRL for any other control while the service reports
//   SERVICE_START_PENDING or SERVICE_STOP_PENDING;
// - ERROR_INVALID_SERVICE_CONTROL for a control missing from its dwControlsAccepted, and for
//   the codes below 128 that no accepted-controls bit admits (device events among them, which
//   only the platform sends).
// A refused control never reaches the handler. The handler runs on the service's dispatcher
// thread; the call returns once it has returned. `status`, when given, receives the status the
// service reported last.
uint32_t ControlService(const std::string& name, uint32_t control,
                        SERVICE_STATUS* status = nullptr);

// Hands a device event to the service's handler as the platform hands the events of a
// registration: SERVICE_CONTROL_DEVICEEVENT with the event type and a copy of `record` (none when
// not given), valid for the handler's call. For records no driver of the machine sends (a foreign
// GUID, another device type, a short record). Returns the handler's result once it has returned,
// or ERROR_SERVICE_NOT_ACTIVE when the service has no handler to take it.
uint32_t SendDeviceEvent(const std::string& name, uint32_t event_type,
                         const std::optional<std::vector<uint8_t>>& record);

// The state the service last reported (SERVICE_STOPPED when never started).
uint32_t ServiceState(const std::string& name);

// Every SetServiceStatus call, in order, with the step it was made in.
struct StatusReport {
  int step = -1;
  std::string service;
  SERVICE_STATUS status{};
  uint32_t error = 0;  // 0 when the manager took the report, else the error SetServiceStatus gave
  kernel::SequencePlace place;  // among the machine's records, as it was made
};
std::vector<StatusReport> StatusHistory();

// Every control sent through ControlService, with the error the controller got.
struct ControlRecord {
  int step = -1;
  std::string service;
  uint32_t control = 0;
  uint32_t result = 0;
  bool reached_handler = false;
  kernel::SequencePlace place;  // among the machine's records, as it was sent
};
std::vector<ControlRecord> ControlResults();

// Runs a program module by hand, as an operator would from a command prompt: a process of its own
// (an administrator's, on the interactive desktop) that the manager did not start, so that its
// dispatcher start fails. Throws std::runtime_error when the module or its entry is missing, or
// when a process of the program is running already (the stand-in maps one image of a program,
// which two processes at once would share). Returns the entry's result once the process has
// ended.
int RunProgram(const std::string& module, const std::string& path = {});

// Waits until every thread of every process is blocked in a platform wait that nothing pending
// will end (or has ended), every device event queued for a service has been handled, and every
// process whose entry returned has ended. Returns false if that did not happen within the time.
bool WaitForQuiescence(unsigned timeout_ms = 10000);

}  // namespace win32
