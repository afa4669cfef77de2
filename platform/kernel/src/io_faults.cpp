// Injected failures: the armed rules, who each call came from, and the count of every call a
// rule could have hit.
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

#include "book_lock.h"
#include "io_internal.h"
#include "kernel/bugcheck.h"
#include "kernel/faults.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace kernel {
namespace {

struct Armed {
  ArmedFault fault;
  int seen = 0;       // matching calls so far
  bool live = true;   // cleared by ClearFaults: kept for its record, matches nothing more
  std::mt19937 draws; // a rule with a chance draws from its own seeded sequence
};

detail::BookLock fault_lock;
std::vector<Armed> rules;
// The calls counted, by kind, module and (Win32) routine; looked up without building a key.
struct PointKey {
  Fault what;
  std::string module;
  std::string call;
};
struct PointView {
  Fault what;
  std::string_view module;
  std::string_view call;
};
template <typename A, typename B>
bool PointBefore(const A& a, const B& b) {
  if (a.what != b.what) return a.what < b.what;
  if (const int order = std::string_view(a.module).compare(b.module); order != 0) return order < 0;
  return std::string_view(a.call) < std::string_view(b.call);
}
struct PointOrder {
  using is_transparent = void;
  bool operator()(const PointKey& a, const PointKey& b) const { return PointBefore(a, b); }
  bool operator()(const PointKey& a, const PointView& b) const { return PointBefore(a, b); }
  bool operator()(const PointView& a, const PointKey& b) const { return PointBefore(a, b); }
};
std::map<PointKey, std::size_t, PointOrder> points;
// The points each kind counted last: a few callers make most calls of a kind (a driver's loop
// over its children, the bus driver's scan between), so their counts are found without
// descending the map. Map nodes stay where they are until the points are cleared, which forgets
// these too.
struct RecentPoint {
  const PointKey* key = nullptr;
  std::size_t* count = nullptr;
};
constexpr std::size_t kRecentPoints = 4;
struct RecentPoints {
  std::array<RecentPoint, kRecentPoints> points{};
  std::size_t next = 0;  // the one replaced next
};
std::array<RecentPoints, kFaultKinds> recent{};

std::size_t& PointCount(const PointView& point) {
  RecentPoints& last = recent[static_cast<std::size_t>(point.what)];
  for (const RecentPoint& seen : last.points) {
    if (seen.key != nullptr && seen.key->module == point.module && seen.key->call == point.call) {
      return *seen.count;
    }
  }
  auto counted = points.find(point);
  if (counted == points.end()) {
    counted = points.emplace(PointKey{point.what, std::string(point.module),
                                      std::string(point.call)}, 0).first;
  }
  last.points[last.next] = RecentPoint{&counted->first, &counted->second};
  last.next = (last.next + 1) % kRecentPoints;
  return counted->second;
}
std::array<std::size_t, kFaultKinds> injected{};

bool InRange(const FaultRule& rule, const FaultContext& context) {
  if (context.length == 0) return rule.first_register == 0 && rule.last_register >= 0xFF;
  const uint32_t last = context.offset + context.length - 1;
  return context.offset <= rule.last_register && last >= rule.first_register;
}

bool Matches(const FaultRule& rule, Fault what, const std::string& module,
             const FaultContext& context) {
  if (rule.what != what) return false;
  if (rule.module && *rule.module != module) return false;
  if (rule.tag && *rule.tag != context.tag) return false;
  // A rule that names a request's function fails requests as they are sent, not allocations.
  if (rule.major.has_value() != context.major.has_value()) return false;
  if (rule.major && *rule.major != *context.major) return false;
  if (rule.minor && (!context.minor || *rule.minor != *context.minor)) return false;
  if (rule.bus && (!context.bus || *rule.bus != *context.bus)) return false;
  if (rule.device && (!context.device || *rule.device != *context.device)) return false;
  if (rule.function && (!context.function || *rule.function != *context.function)) return false;
  if (rule.call_site && *rule.call_site != context.call_site) return false;
  if (!rule.call.empty() && rule.call != context.call) return false;
  if (what == Fault::ConfigRead || what == Fault::ConfigWrite) return InRange(rule, context);
  return true;
}

std::string CallSite(const void* return_address, const Module& module) {
  const auto address = reinterpret_cast<uintptr_t>(return_address);
  if (module.end == 0 || address < module.base || address >= module.end) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%s+0x%x", module.name.c_str(),
                static_cast<unsigned>(address - module.base));
  return text;
}

}  // namespace

const char* FaultName(Fault what) {
  switch (what) {
    case Fault::CreateDevice: return "create_device";
    case Fault::Attach: return "attach";
    case Fault::Irp: return "irp";
    case Fault::Pool: return "pool";
    case Fault::ErrorLog: return "errorlog";
    case Fault::Interface: return "interface";
    case Fault::Request: return "request";
    case Fault::ConfigRead: return "reads";
    case Fault::ConfigWrite: return "writes";
    case Fault::Symlink: return "symlink";
    case Fault::AcpiInterface: return "acpi_interface";
    case Fault::AcpiRegister: return "acpi_register";
    case Fault::Win32: return "win32";
  }
  return "?";
}

std::string CurrentModuleName() {
  const std::vector<const void*>& running = RunningRoutines();
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    if (const Module* module = ModuleOfRoutine(*it)) return module->name;
  }
  return "";
}

namespace {

// One byte back from a return address lies inside the call itself, even when it was the
// routine's last instruction.
const void* CallOf(const void* return_address) {
  return return_address ? static_cast<const char*>(return_address) - 1 : nullptr;
}

// The module a call is counted under (see Attribute), found without naming anything.
const Module* CallingModule(const void* return_address) {
  if (const Module* module = return_address ? ModuleOfAddress(CallOf(return_address)) : nullptr) {
    return module;
  }
  const std::vector<const void*>& running = RunningRoutines();
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    const Module* module = ModuleOfRoutine(*it);
    if (module == nullptr) continue;
    return module->end == 0 || return_address == nullptr ? module : nullptr;
  }
  return nullptr;
}

}  // namespace

// The module as CallingModule finds it, with the routine's name and the call site, which cost a
// symbol lookup and a formatted string: only a rule that fires keeps them.
Attribution Attribute(const void* return_address) {
  Attribution by;
  const void* call = CallOf(return_address);
  if (const Module* module = call ? ModuleOfAddress(call) : nullptr) {
    by.module = module->name;
    by.call_site = CallSite(return_address, *module);
    by.routine = DescribeRoutine(call);
    return by;
  }
  // Platform code: a built-in driver's when one of its routines is the innermost that belongs
  // to any driver; a loaded module's routine there means the platform works for it, which is
  // still the platform's call. Without a return address (a configuration cycle, which the bus
  // driver makes for whoever called it) the innermost driver routine is the one that asked.
  const std::vector<const void*>& running = RunningRoutines();
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    std::string name;
    const Module* module = ModuleOfRoutine(*it, &name);
    if (module == nullptr) continue;
    if (module->end == 0 || return_address == nullptr) {
      by.module = module->name;
      by.routine = std::move(name);
    }
    break;
  }
  return by;
}

const std::string kPlatformModule;  // "": the platform's own calls

const std::string& CallerModule(const void* return_address) {
  const Module* module = CallingModule(return_address);
  return module ? module->name : kPlatformModule;
}

Attribution AttributeOutside(const std::string& serving) {
  Attribution by;
  const std::vector<const void*>& running = RunningRoutines();
  for (auto it = running.rbegin(); it != running.rend(); ++it) {
    std::string name;
    const Module* module = ModuleOfRoutine(*it, &name);
    if (module == nullptr || module->name == serving) continue;
    by.module = module->name;
    by.routine = name;
    break;
  }
  return by;
}

int ArmFault(FaultRule rule) {
  std::lock_guard guard(fault_lock);
  if (rule.armed_step < 0) rule.armed_step = CurrentStep();
  const uint32_t seed = rule.seed;
  rules.push_back(Armed{ArmedFault{std::move(rule), {}}, 0, true, std::mt19937(seed)});
  return static_cast<int>(rules.size() - 1);
}

std::vector<ArmedFault> ArmedFaults() {
  std::lock_guard guard(fault_lock);
  std::vector<ArmedFault> armed;
  for (const Armed& each : rules) armed.push_back(each.fault);
  return armed;
}

namespace {

// One call of kind `what` made by `module`'s code: counted, and put to the armed rules; true
// when one fires, which `fired` is shown (under the lock). A rule that fires keeps the full
// attribution, which `attribute` makes: asked only then, and outside the lock, since naming a
// routine takes the loader's.
struct IgnoreFired {
  void operator()(const FaultRule&) const {}
};

template <typename Attributor, typename Fired = IgnoreFired>
bool Check(Fault what, const std::string& module, const FaultContext& context,
           const Attributor& attribute, const Fired& fired = {}) {
  bool fires = false;
  std::size_t rule_index = 0, hit_index = 0;
  {
    std::lock_guard guard(fault_lock);
    const std::string_view call = what == Fault::Win32 ? context.call : std::string_view();
    ++PointCount(PointView{what, module, call});
    for (std::size_t index = 0; index < rules.size(); ++index) {
      Armed& armed = rules[index];
      FaultRule& rule = armed.fault.rule;
      if (!armed.live) continue;
      // A rule with a chance spends its count on the calls it considers, failed or not.
      const int spent = rule.chance ? armed.seen - rule.skip : static_cast<int>(armed.fault.hits.size());
      if (spent >= rule.count) continue;
      if (!Matches(rule, what, module, context)) continue;
      if (armed.seen++ < rule.skip) continue;
      if (rule.chance) {
        const double draw = static_cast<double>(armed.draws() >> 8) / double(1u << 24);
        if (draw >= *rule.chance) continue;
      }
      Attribution by;
      by.module = module;
      armed.fault.hits.push_back(FaultHit{CurrentStep(), std::move(by)});
      ++injected[static_cast<std::size_t>(what)];
      rule_index = index;
      hit_index = armed.fault.hits.size() - 1;
      fires = true;
      fired(rule);
      break;
    }
  }
  if (!fires) return false;
  Attribution by = attribute();
  std::lock_guard guard(fault_lock);
  // Gone only if the faults were reset meanwhile.
  if (rule_index < rules.size() && hit_index < rules[rule_index].fault.hits.size()) {
    rules[rule_index].fault.hits[hit_index].by = std::move(by);
  }
  return true;
}

}  // namespace

std::optional<FaultRule> CheckFault(Fault what, const Attribution& by, const FaultContext& context) {
  std::optional<FaultRule> fired;
  Check(what, by.module, context, [&] { return by; }, [&](const FaultRule& rule) { fired = rule; });
  return fired;
}

std::optional<FaultRule> CheckFault(Fault what, const void* return_address, const FaultContext& context) {
  return CheckFault(what, CallerModule(return_address), return_address, context);
}

std::optional<FaultRule> CheckFault(Fault what, const std::string& module, const void* return_address,
                                    const FaultContext& context) {
  std::optional<FaultRule> fired;
  Check(what, module, context, [&] { return Attribute(return_address); },
        [&](const FaultRule& rule) { fired = rule; });
  return fired;
}

// Only the fate is copied out of the rule: a whole rule (its strings and options) made and
// destroyed for every cycle costs more than the check itself.
CycleFault CheckCycleFault(Fault what, const std::string& module, const FaultContext& context) {
  CycleFault fault;
  Check(what, module, context, [] { return Attribute(nullptr); }, [&](const FaultRule& rule) {
    fault.fires = true;
    fault.short_bytes = rule.short_bytes;
  });
  return fault;
}

std::vector<FaultPoint> FaultPoints() {
  std::lock_guard guard(fault_lock);
  std::vector<FaultPoint> found;
  for (const auto& [key, count] : points) found.push_back({key.what, key.module, key.call, count});
  return found;
}

void FailNext(Fault what, int count, std::optional<std::string> module) {
  if (count <= 0) return;
  FaultRule rule;
  rule.what = what;
  rule.count = count;
  rule.module = std::move(module);
  ArmFault(std::move(rule));
}

void ClearFaults(Fault what) {
  std::lock_guard guard(fault_lock);
  for (Armed& armed : rules) {
    if (armed.fault.rule.what == what) armed.live = false;
  }
}

std::size_t InjectedFaults(Fault what) {
  std::lock_guard guard(fault_lock);
  return injected[static_cast<std::size_t>(what)];
}

namespace io {

bool ShouldFail(Fault what, const void* caller) {
  return Check(what, CallerModule(caller), FaultContext{}, [&] { return Attribute(caller); });
}

bool FailsAsSent(const IO_STACK_LOCATION& location, const void* caller) {
  const std::string& module = CallerModule(caller);
  const auto attribute = [&] { return Attribute(caller); };
  if (location.MajorFunction == IRP_MJ_PNP && location.MinorFunction == IRP_MN_QUERY_INTERFACE &&
      Check(Fault::Interface, module, {}, attribute)) {
    return true;
  }
  FaultContext context;
  context.major = location.MajorFunction;
  context.minor = location.MinorFunction;
  return Check(Fault::Request, module, context, attribute);
}

NTSTATUS NTAPI FailInjectedRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INSUFFICIENT_RESOURCES;
}

void ResetFaults() {
  std::lock_guard guard(fault_lock);
  rules.clear();
  points.clear();
  recent = {};
  injected = {};
}

}  // namespace io
}  // namespace kernel
