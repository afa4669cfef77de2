// The platform side, not built yet.
#include <stdexcept>

#include "win32/system.h"

namespace win32 {
// With no return value to carry an error, this one reports by throwing; StartService and
// ControlService return ERROR_CALL_NOT_IMPLEMENTED instead.
void InstallService(const ServiceConfig&) { throw std::logic_error("services: not built yet"); }
std::vector<ServiceConfig> InstalledServices() { return {}; }
void StartAutoStartServices() {}
uint32_t StartService(const std::string&) { return ERROR_CALL_NOT_IMPLEMENTED; }
uint32_t ControlService(const std::string&, uint32_t, SERVICE_STATUS*) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
// The same answer for each name, known or not, which agrees with StartService never starting one.
uint32_t ServiceState(const std::string&) { return SERVICE_STOPPED; }
std::vector<StatusReport> StatusHistory() { return {}; }
std::vector<ControlRecord> ControlResults() { return {}; }
int RunProgram(const std::string&, const std::string&) { return -1; }
// True at once, whatever the timeout: nothing in this set of routines starts a thread that would
// have to be waited for.
bool WaitForQuiescence(unsigned) { return true; }
std::vector<ApplicationEvent> ApplicationLog() { return {}; }
std::vector<MessageBoxRecord> MessageBoxes() { return {}; }
std::optional<MessageBoxRecord> TopMessageBox() { return std::nullopt; }
bool DismissTopMessageBox() { return false; }
void FailCalls(const std::string&, int, std::optional<uint32_t>) {}
void ClearFaults() {}
}  // namespace win32
