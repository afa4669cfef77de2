// The machine's life: Boot maps the arena and gives every service a clean start; Shutdown
// releases what the machine still holds.
#include "kernel/system.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ex_services.h"

namespace kernel {
namespace {

Settings current_settings;
bool booted = false;
std::atomic<int> current_step{0};

// Function-local so that hooks registered from other files' static initialisers find it built.
std::vector<void (*)()>& BootHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}
std::vector<void (*)()>& ShutdownHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

void AddHook(std::vector<void (*)()>& hooks, void (*hook)()) {
  if (hook != nullptr && std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) {
    hooks.push_back(hook);
  }
}

}  // namespace

void OnBoot(void (*hook)()) { AddHook(BootHooks(), hook); }
void OnShutdown(void (*hook)()) { AddHook(ShutdownHooks(), hook); }

void Boot(const Settings& settings) {
  if (booted) Shutdown();
  detail::MapArena(settings.object_base);
  current_settings = settings;
  current_step = 0;
  detail::ResetBugChecks();
  detail::ResetThreadState();
  detail::ResetPool();
  detail::ResetDebugger();
  booted = true;
  for (auto hook : BootHooks()) hook();
}

void Shutdown() {
  if (!booted) return;
  const auto& hooks = ShutdownHooks();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  detail::UnloadAllModules();
  detail::ResetPool();
  detail::ResetThreadState();
  detail::UnmapArena();
  booted = false;
}

bool IsBooted() { return booted; }
const Settings& CurrentSettings() { return current_settings; }

void SetStep(int step) { current_step = step; }
int CurrentStep() { return current_step; }

uint64_t NextSequence() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

}  // namespace kernel
