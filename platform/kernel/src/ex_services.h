// How Boot and Shutdown reach the executive's own services; not part of the platform's API.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "kapi/ex.h"

namespace kernel::detail {

// arena.cpp
void MapArena(uint32_t base);  // throws std::runtime_error when the range cannot be had
void UnmapArena();

// Each service forgets what the previous machine left behind.
void ResetBugChecks();
void ResetThreadState();  // the calling thread's IRQL and routine stack
void ResetPool();
void ResetDebugger();
void UnloadAllModules();  // dlclose without calling DriverUnload: the machine is going away

}  // namespace kernel::detail

namespace kernel::detail {

// IRQL changes made on a driver's behalf, checked as KeRaiseIrql and KeLowerIrql check them;
// `caller` is the driver's return address, which names the routine at fault.
uint8_t RaiseIrqlFrom(uint8_t new_irql, const void* caller);  // returns the previous level
void LowerIrqlFrom(uint8_t new_irql, const void* caller);

// A bug check unless the thread runs at or below `highest`: a wait, a paged allocation, a fast
// mutex. `what` names the operation in the bug check's text.
void RequireIrqlAtMost(uint8_t highest, const char* what, const void* caller);

}  // namespace kernel::detail

namespace kernel::detail {

// Identifies the calling thread as the owner of a lock or a mutex (never null).
const void* CurrentThreadToken();

// The one lock and condition variable of every wait (sync.cpp): a change that may end a wait is
// made under the lock and followed by a notify_all.
std::mutex& DispatcherLock();
// KeInitializeEvent's work without the dispatcher lock, for an event no other thread can reach
// yet (one inside an object being made).
void InitializeUnsharedEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
std::condition_variable& DispatcherSignalled();

// A spin lock taken and given back without touching the IRQL: the interlocked list routines
// raise around them themselves. Taking a lock this thread holds already is a bug check (it
// would spin for ever); giving back one it does not hold is SPIN_LOCK_NOT_OWNED.
void TakeSpinLock(PKSPIN_LOCK lock, const void* caller);
void GiveSpinLock(PKSPIN_LOCK lock, const void* caller);

}  // namespace kernel::detail
