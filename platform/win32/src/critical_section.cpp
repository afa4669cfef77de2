// Critical sections. The program's CRITICAL_SECTION is only the address the section is known
// by: the lock itself lives here, so that a section the program never deletes (a service's
// process-wide locks usually are not) is released with the stand-in, not leaked with the
// program's memory.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win32api/windows.h"

namespace {

struct Section {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id owner;
  int recursion = 0;
};

std::mutex& SectionsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<const void*, std::shared_ptr<Section>>& Sections() {
  static std::map<const void*, std::shared_ptr<Section>> sections;
  return sections;
}

std::shared_ptr<Section> Find(const void* address) {
  std::lock_guard lock(SectionsMutex());
  auto found = Sections().find(address);
  return found == Sections().end() ? nullptr : found->second;
}

}  // namespace

extern "C" {

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  *section = CRITICAL_SECTION{};
  section->LockCount = -1;
  std::lock_guard lock(SectionsMutex());
  Sections()[section] = std::make_shared<Section>();
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  std::shared_ptr<Section> found = Find(section);
  if (!found) return;  // never initialised: nothing to hold
  std::unique_lock lock(found->mutex);
  const std::thread::id self = std::this_thread::get_id();
  if (found->recursion > 0 && found->owner == self) {
    ++found->recursion;
  } else {
    found->released.wait(lock, [&] { return found->recursion == 0; });
    found->owner = self;
    found->recursion = 1;
  }
  section->RecursionCount = found->recursion;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  std::shared_ptr<Section> found = Find(section);
  if (!found) return;
  std::unique_lock lock(found->mutex);
  // Only the holder lets go.
  if (found->recursion == 0 || found->owner != std::this_thread::get_id()) return;
  section->RecursionCount = --found->recursion;
  if (found->recursion == 0) {
    found->owner = {};
    found->released.notify_one();
  }
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  std::lock_guard lock(SectionsMutex());
  Sections().erase(section);
}

}  // extern "C"
