// Fault injection: the next calls of a named routine fail.
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "injected_faults.h"
#include "win32/faults.h"
#include "win32api/windows.h"

namespace win32 {
namespace {

// The routines that can be made to fail, each with its failure value handled at the call.
const std::set<std::string, std::less<>> kRoutines = {
    "CreateEventW",     "SetEvent",          "ResetEvent",
    "CreateThread",     "CreateFileW",       "ReadFile",
    "WriteFile",        "DeviceIoControl",   "LoadStringW",
    "FormatMessageW",   "StartServiceCtrlDispatcherW",
    "RegisterServiceCtrlHandlerExW",          "SetServiceStatus",
    "RegisterEventSourceW",                   "ReportEventW",
    "DeregisterEventSource",                  "RegisterDeviceNotificationW",
    "UnregisterDeviceNotification",           "MessageBoxW",
    "WaitForSingleObject",                    "WaitForMultipleObjects",
    "CloseHandle",      "lstrcatW"};

struct Fault {
  int skip = 0;  // calls that succeed first
  int count = 0;
  uint32_t error = ERROR_NOT_ENOUGH_MEMORY;
};

std::mutex faults_mutex;
std::map<std::string, Fault, std::less<>> faults;

}  // namespace

void FailCalls(const std::string& routine, int count, std::optional<uint32_t> error, int skip) {
  if (!kRoutines.contains(routine)) {
    throw std::invalid_argument("win32: no routine \"" + routine + "\" to make fail");
  }
  if (count < 0) throw std::invalid_argument("win32: a negative count of failures");
  if (skip < 0) throw std::invalid_argument("win32: a negative count of calls to let through");
  std::lock_guard lock(faults_mutex);
  faults[routine] = Fault{skip, count, error.value_or(ERROR_NOT_ENOUGH_MEMORY)};
}

void ClearFaults() {
  std::lock_guard lock(faults_mutex);
  faults.clear();
}

namespace detail {

bool CallFails(std::string_view routine) {
  std::lock_guard lock(faults_mutex);
  auto it = faults.find(routine);
  if (it == faults.end() || it->second.count == 0) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  --it->second.count;
  ::SetLastError(it->second.error);
  return true;
}

}  // namespace detail
}  // namespace win32
