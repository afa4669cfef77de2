// Critical sections. The program's CRITICAL_SECTION is only the address the section is known
// by: the lock itself lives here, so that a section the program never deletes (a service's
// process-wide locks usually are not) is released with the stand-in, not leaked with the
// program's memory. A thread waiting to enter is blocked in the scheduler like any other wait,
// so the machine can tell it cannot run, and the end of its process ends it.
#include <map>
#include <thread>

#include "objects.h"
#include "scheduler.h"
#include "win32api/windows.h"

namespace win32::detail {
namespace {

struct Section {
  std::thread::id owner;
  int recursion = 0;
};

std::map<const void*, Section>& Sections() {
  static std::map<const void*, Section> sections;
  return sections;
}

}  // namespace

void ResetCriticalSections() { Sections().clear(); }

}  // namespace win32::detail

using namespace win32::detail;

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  *section = CRITICAL_SECTION{};
  section->LockCount = -1;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Sections()[section] = Section{};
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto found = Sections().find(section);
  if (found == Sections().end()) return;  // never initialised: nothing to hold
  const std::thread::id self = std::this_thread::get_id();
  Thread* thread = CurrentThread();
  Scheduler::Get().Wait<bool>(
      lock,
      [&]() -> std::optional<bool> {
        // Looked up again each time: the section may be deleted meanwhile.
        auto it = Sections().find(section);
        if (it == Sections().end()) return false;
        if (it->second.recursion > 0 && it->second.owner != self) return std::nullopt;
        it->second.owner = self;
        ++it->second.recursion;
        return true;
      },
      [thread] { return thread != nullptr && thread->process->ending; }, std::nullopt,
      thread != nullptr);
  auto it = Sections().find(section);
  if (it != Sections().end()) section->RecursionCount = it->second.recursion;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto found = Sections().find(section);
  if (found == Sections().end()) return;
  // Only the holder lets go.
  if (found->second.recursion == 0 || found->second.owner != std::this_thread::get_id()) return;
  section->RecursionCount = --found->second.recursion;
  if (found->second.recursion == 0) {
    found->second.owner = {};
    Scheduler::Get().Changed();
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  Sections().erase(section);
  Scheduler::Get().Changed();
}

}  // extern "C"
