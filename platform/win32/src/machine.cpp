// The Win32 stand-in's life with the machine's: every boot starts with no process, no service
// state, empty logs and an empty desktop; shutdown ends every process first.
#include "kernel/system.h"
#include "process.h"
#include "scheduler.h"
#include "win32/system.h"

namespace win32 {
namespace detail {

// Each part's reset, defined beside its state.
void ResetServices();
bool ServicesIdle();
void RegisterServiceHooks();
void ResetEventLog();
void ResetDesktop();
void ResetModuleHandles();
void ResetFiles();
void ResetCriticalSections();
void ResetDeviceNotifications();
void RegisterDeviceNotificationHooks();
void RegisterDesktopHooks();

namespace {

void Reset() {
  EndAllProcesses();
  Scheduler::Lock lock(Scheduler::Get().mutex());
  ResetServices();
  ResetEventLog();
  ResetDesktop();
  ResetFiles();
  ResetCriticalSections();
  ResetDeviceNotifications();
  lock.unlock();
  ResetModuleHandles();
  ClearFaults();
}

const bool registered = [] {
  RegisterServiceHooks();
  RegisterDesktopHooks();
  RegisterDeviceNotificationHooks();
  kernel::OnBoot(Reset);
  kernel::OnShutdown(Reset);
  return true;
}();

}  // namespace
}  // namespace detail

bool WaitForQuiescence(unsigned timeout_ms) {
  using namespace detail;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  // Idle: no thread can run, no control waits for a dispatcher, and every process whose first
  // thread returned has finished ending.
  return Scheduler::Get().WaitIdle(
      lock,
      [] {
        if (!ServicesIdle()) return false;
        for (Process* process : Processes()) {
          if (process->ending && !process->ended) return false;
        }
        return true;
      },
      std::chrono::milliseconds(timeout_ms));
}

}  // namespace win32
