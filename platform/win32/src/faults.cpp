// Fault injection: calls of a named routine fail, armed in the kernel's one registry of faults so
// that a run's report lists them beside every other kind.
#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "injected_faults.h"
#include "kernel/faults.h"
#include "objects.h"
#include "scheduler.h"
#include "win32/faults.h"
#include "win32api/windows.h"

namespace win32 {
namespace {

// The routines that can be made to fail, each with its failure value handled at the call. A
// table, not a set: nothing is built for it when the library is loaded.
constexpr std::string_view kRoutines[] = {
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

// The program's own code made the call when the return address lies in it; otherwise the
// stand-in called on its behalf, and the call is still the program's.
kernel::Attribution Caller(const void* return_address) {
  kernel::Attribution by = kernel::Attribute(return_address);
  if (!by.module.empty()) return by;
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  const kernel::Module* program = detail::CurrentProcess().program;
  if (program != nullptr) by.module = program->name;
  return by;
}

}  // namespace

void FailCalls(const std::string& routine, int count, std::optional<uint32_t> error, int skip,
               std::optional<std::string> module) {
  if (!CanFail(routine)) {
    throw std::invalid_argument("win32: no routine \"" + routine + "\" to make fail");
  }
  if (count < 0) throw std::invalid_argument("win32: a negative count of failures");
  if (skip < 0) throw std::invalid_argument("win32: a negative count of calls to let through");
  if (count == 0) return;
  kernel::FaultRule rule;
  rule.what = kernel::Fault::Win32;
  rule.call = routine;
  rule.count = count;
  rule.skip = skip;
  rule.error = error;
  rule.module = std::move(module);
  kernel::ArmFault(std::move(rule));
}

bool CanFail(std::string_view routine) { return std::ranges::find(kRoutines, routine) != std::end(kRoutines); }

void ClearFaults() { kernel::ClearFaults(kernel::Fault::Win32); }

namespace detail {

bool CallFails(std::string_view routine, const void* return_address) {
  kernel::FaultContext context;
  context.call = routine;
  const auto rule = kernel::CheckFault(kernel::Fault::Win32, Caller(return_address), context);
  if (!rule) return false;
  ::SetLastError(rule->error.value_or(ERROR_NOT_ENOUGH_MEMORY));
  return true;
}

}  // namespace detail
}  // namespace win32
