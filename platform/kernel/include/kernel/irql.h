// Every thread has an IRQL; threads that the platform starts begin at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

namespace kernel {

uint8_t CurrentIrql();
// Sets the thread's IRQL directly: for platform code that runs a driver routine at a level
// (a bus driver completing at DISPATCH_LEVEL, an interrupt-time notification).
void SetIrql(uint8_t irql);

// Runs a scope at a raised IRQL and restores the previous one.
class IrqlScope {
 public:
  explicit IrqlScope(uint8_t irql);
  ~IrqlScope();
  IrqlScope(const IrqlScope&) = delete;
  IrqlScope& operator=(const IrqlScope&) = delete;

 private:
  uint8_t previous_;
};

}  // namespace kernel
