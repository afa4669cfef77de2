// Injected I/O manager failures: rules by kind, optionally limited to one module's calls.
#include <algorithm>
#include <array>
#include <vector>

#include "io_internal.h"
#include "kernel/loader.h"

namespace kernel {
namespace {

struct Rule {
  Fault what;
  int remaining;
  std::optional<std::string> module;
};

std::mutex fault_lock;
std::vector<Rule> rules;
std::array<std::size_t, 4> injected{};

}  // namespace

void FailNext(Fault what, int count, std::optional<std::string> module) {
  if (count <= 0) return;
  std::lock_guard guard(fault_lock);
  rules.push_back(Rule{what, count, std::move(module)});
}

std::size_t InjectedFaults(Fault what) {
  std::lock_guard guard(fault_lock);
  return injected[static_cast<std::size_t>(what)];
}

namespace io {

bool ShouldFail(Fault what, const void* caller) {
  std::lock_guard guard(fault_lock);
  if (rules.empty()) return false;
  const Module* module = ModuleOfAddress(caller);
  const auto rule = std::find_if(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.what == what && (!r.module || (module != nullptr && module->name == *r.module));
  });
  if (rule == rules.end()) return false;
  if (--rule->remaining <= 0) rules.erase(rule);
  ++injected[static_cast<std::size_t>(what)];
  return true;
}

void ResetFaults() {
  std::lock_guard guard(fault_lock);
  rules.clear();
  injected = {};
}

}  // namespace io
}  // namespace kernel
