// Each thread's IRQL. Raising and lowering are checked the way the platform checks them: raising
// to a lower level, or lowering to a higher one, stops the machine.
#include "kernel/irql.h"

#include <string>

#include "ex_services.h"
#include "kapi/ex.h"
#include "kernel/bugcheck.h"
#include "kernel/loader.h"
#include "kernel/system.h"
#include "thread_completion.h"

namespace kernel {
namespace {
thread_local uint8_t thread_irql = PASSIVE_LEVEL;
}  // namespace

uint8_t CurrentIrql() { return thread_irql; }
void SetIrql(uint8_t irql) { thread_irql = irql; }

IrqlScope::IrqlScope(uint8_t irql) : previous_(thread_irql) { thread_irql = irql; }
IrqlScope::~IrqlScope() {
  thread_irql = previous_;
  if (previous_ < APC_LEVEL) detail::RunThreadCompletions();
}

namespace detail {

uint8_t RaiseIrqlFrom(uint8_t new_irql, const void* caller) {
  const uint8_t previous = thread_irql;
  if (new_irql < previous) {
    RaiseBugCheckAt(caller, bugcode::IRQL_NOT_GREATER_OR_EQUAL, new_irql, previous, 0, 0,
                    "KeRaiseIrql to IRQL " + std::to_string(new_irql) +
                        ", below the current IRQL " + std::to_string(previous));
  }
  thread_irql = new_irql;
  return previous;
}

void LowerIrqlFrom(uint8_t new_irql, const void* caller) {
  const uint8_t previous = thread_irql;
  if (new_irql > previous) {
    RaiseBugCheckAt(caller, bugcode::IRQL_NOT_LESS_OR_EQUAL, new_irql, previous, 0, 0,
                    "KeLowerIrql to IRQL " + std::to_string(new_irql) +
                        ", above the current IRQL " + std::to_string(previous));
  }
  thread_irql = new_irql;
  // The completions of this thread's requests that came while it ran higher run now.
  if (new_irql < APC_LEVEL) RunThreadCompletions();
}

void RequireIrqlAtMost(uint8_t highest, const char* what, const void* caller) {
  const uint8_t irql = thread_irql;
  if (irql > highest) {
    RaiseBugCheckAt(caller, bugcode::IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, 0,
                    std::string(what) + " at IRQL " + std::to_string(irql) + ", above IRQL " +
                        std::to_string(highest));
  }
}

}  // namespace detail
}  // namespace kernel

extern "C" {

KIRQL KeGetCurrentIrql(void) { return kernel::CurrentIrql(); }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  *OldIrql = kernel::detail::RaiseIrqlFrom(NewIrql, __builtin_return_address(0));
}

void KeLowerIrql(KIRQL NewIrql) {
  kernel::detail::LowerIrqlFrom(NewIrql, __builtin_return_address(0));
}

// Pageable code runs only at or below APC_LEVEL; the verifier stops the machine when it finds
// pageable code entered at a higher level, naming the routine (its module from the caller).
void KePagedCodeCheck(const char* Routine) {
  if (!kernel::CurrentSettings().verifier) return;
  const KIRQL irql = kernel::CurrentIrql();
  if (irql <= APC_LEVEL) return;
  const kernel::Module* module = kernel::ModuleOfAddress(__builtin_return_address(0));
  std::string routine = Routine ? Routine : "";
  if (module != nullptr) routine = module->name + "!" + routine;
  kernel::RaiseBugCheckIn(routine, kernel::bugcode::DRIVER_IRQL_NOT_LESS_OR_EQUAL, 0, irql, 0, 0,
                          "pageable code " + routine + " entered at IRQL " +
                              std::to_string(irql) + ", above APC_LEVEL");
}

}  // extern "C"
