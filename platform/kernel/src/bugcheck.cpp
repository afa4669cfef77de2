// Bug checks: the first one of a machine is its record; every one unwinds to the thread that
// drives the machine as a BugCheckException.
#include "kernel/bugcheck.h"

#include <mutex>
#include <vector>

#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/arena.h"
#include "kernel/irql.h"
#include "kernel/loader.h"
#include "kernel/system.h"

namespace kernel {
namespace {

// Guards first_record alone. The routine stack below needs no lock, since each thread has its own.
std::mutex record_lock;
std::optional<BugCheckRecord> first_record;

// Innermost routine last: if A calls B, each under a RoutineScope, the stack is A, B and a bug
// check without a usable return address names B.
thread_local std::vector<const void*> routine_stack;

[[noreturn]] void Raise(std::string routine, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3,
                        uint32_t p4, std::string text) {
  BugCheckRecord record;
  record.code = code;
  record.parameters = {p1, p2, p3, p4};
  record.text = std::move(text);
  record.routine = std::move(routine);
  record.step = CurrentStep();
  {
    std::lock_guard guard(record_lock);
    // Only an empty slot is filled, so a second bug check still throws its own record but leaves
    // this one standing until ResetBugChecks. It is a copy because the throw below moves the
    // record away.
    if (!first_record) first_record = record;
  }
  throw BugCheckException(std::move(record));
}

}  // namespace

void RaiseBugCheck(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                   std::string text) {
  const void* routine = CurrentRoutine();
  // The name is worked out before the throw, as unwinding pops the scopes; with no routine running
  // it stays empty.
  Raise(routine ? DescribeRoutine(routine) : std::string(), code, p1, p2, p3, p4, std::move(text));
}

void RaiseBugCheckAt(const void* return_address, uint32_t code, uint32_t p1, uint32_t p2,
                     uint32_t p3, uint32_t p4, std::string text) {
  // One byte back lies inside the caller even when its call was the routine's last instruction
  // (a call to a routine that does not return, such as KeBugCheckEx).
  const auto* call = static_cast<const char*>(return_address) - 1;
  if (return_address != nullptr && ModuleOfAddress(call) != nullptr) {
    Raise(DescribeRoutine(call), code, p1, p2, p3, p4, std::move(text));
  }
  // Reached only when the address is null or in no loaded module, since Raise never returns; text
  // has therefore not been moved from yet.
  RaiseBugCheck(code, p1, p2, p3, p4, std::move(text));
}

void RaiseBugCheckIn(std::string routine, uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3,
                     uint32_t p4, std::string text) {
  Raise(std::move(routine), code, p1, p2, p3, p4, std::move(text));
}

uint32_t StableAddress(const void* address) {
  // Addresses outside the arena become 0, because they may differ from run to run, while the arena
  // sits at a base the caller of MapArena chose.
  return ArenaContains(address) ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)) : 0;
}

std::optional<BugCheckRecord> LastBugCheck() {
  std::lock_guard guard(record_lock);
  return first_record;
}

// Scopes must nest on one thread: the destructor pops whatever is last, also while a
// BugCheckException unwinds.
RoutineScope::RoutineScope(const void* routine) { routine_stack.push_back(routine); }
RoutineScope::~RoutineScope() { routine_stack.pop_back(); }

const void* CurrentRoutine() { return routine_stack.empty() ? nullptr : routine_stack.back(); }

const std::vector<const void*>& RunningRoutines() { return routine_stack; }

namespace detail {
void ResetBugChecks() {
  std::lock_guard guard(record_lock);
  first_record.reset();
}
// Resets the calling thread only, and must run with no RoutineScope alive on it, whose destructor
// would pop an empty stack.
void ResetThreadState() {
  routine_stack.clear();
  SetIrql(PASSIVE_LEVEL);
}
}  // namespace detail
}  // namespace kernel

extern "C" {

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
  // The return address is taken here, in the exported function itself, so that it points into its
  // caller.
  kernel::RaiseBugCheckAt(__builtin_return_address(0), BugCheckCode, BugCheckParameter1,
                          BugCheckParameter2, BugCheckParameter3, BugCheckParameter4,
                          "the driver stopped the machine with KeBugCheckEx");
}

void KeBugCheck(ULONG BugCheckCode) {
  kernel::RaiseBugCheckAt(__builtin_return_address(0), BugCheckCode, 0, 0, 0, 0,
                          "the driver stopped the machine with KeBugCheck");
}

}  // extern "C"
