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

// Each boot numbers from 1, so that a machine's records read the same whatever ran before it in
// the process; a thread's place from an earlier boot counts for nothing.
std::atomic<uint64_t> next_sequence{1};
std::atomic<uint64_t> boot_count{0};

struct ThreadPlace {
  uint64_t boot = 0;
  SequencePlace place;
};
thread_local ThreadPlace place_here;

SequencePlace& Here() {
  const uint64_t boot = boot_count.load();
  if (place_here.boot != boot) place_here = {boot, {}};
  return place_here.place;
}

void ResetSequence() {
  next_sequence = 1;
  ++boot_count;
}

}  // namespace

void OnBoot(void (*hook)()) { AddHook(BootHooks(), hook); }
void OnShutdown(void (*hook)()) { AddHook(ShutdownHooks(), hook); }

void Boot(const Settings& settings) {
  if (booted) Shutdown();
  detail::MapArena(settings.object_base);
  current_settings = settings;
  current_step = 0;
  ResetSequence();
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
bool KeepsRecords(uint32_t kind) { return (current_settings.records & kind) != 0; }

void SetStep(int step) { current_step = step; }
int CurrentStep() { return current_step; }

uint64_t NextSequence() {
  const uint64_t number = next_sequence++;
  Here() = {number, 0};
  return number;
}

SequencePlace NextPlace() {
  SequencePlace& here = Here();
  ++here.sub;
  return here;
}

SequencePlace CurrentPlace() { return Here(); }

void Follow(SequencePlace cause) {
  SequencePlace& here = Here();
  here = std::max(here, cause);
}

void FollowAll() { Follow({next_sequence.load() - 1, 0}); }

}  // namespace kernel
