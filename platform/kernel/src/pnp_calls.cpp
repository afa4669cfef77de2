// The PnP calls drivers make, passed to the PnP manager's handlers, or recorded while none is set.
#include <cstring>

#include "io_internal.h"
#include "kernel/pnp_hooks.h"
#include "kernel/system.h"

namespace kernel {
namespace io {
namespace {

// One lock guards both handlers and both record lists. An empty handler is what selects recording,
// separately for each kind of call.
struct PnpCalls {
  std::mutex lock;
  InvalidateRelationsHandler invalidate;
  TargetDeviceChangeHandler target_change;
  std::vector<InvalidateRelationsCall> invalidations;
  std::vector<TargetDeviceChangeCall> target_changes;
};
PnpCalls pnp;

}  // namespace

// Drops the records only; handlers that were set stay in place.
void ResetPnpCalls() {
  std::lock_guard guard(pnp.lock);
  pnp.invalidations.clear();
  pnp.target_changes.clear();
}

}  // namespace io

// Passing an empty handler brings recording back. Calls recorded earlier are not replayed to a new
// handler.
void SetInvalidateRelationsHandler(InvalidateRelationsHandler handler) {
  std::lock_guard guard(io::pnp.lock);
  io::pnp.invalidate = std::move(handler);
}

void SetTargetDeviceChangeHandler(TargetDeviceChangeHandler handler) {
  std::lock_guard guard(io::pnp.lock);
  io::pnp.target_change = std::move(handler);
}

// Returns a copy made under the lock, so the caller can walk it while drivers add more.
std::vector<InvalidateRelationsCall> UnhandledInvalidateRelations() {
  std::lock_guard guard(io::pnp.lock);
  return io::pnp.invalidations;
}

std::vector<TargetDeviceChangeCall> UnhandledTargetDeviceChanges() {
  std::lock_guard guard(io::pnp.lock);
  return io::pnp.target_changes;
}

}  // namespace kernel

using namespace kernel;

extern "C" {

void IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
  InvalidateRelationsHandler handler;
  {
    std::lock_guard guard(io::pnp.lock);
    // Copied out so that it runs after the lock is released: a handler that made one of these
    // calls itself would otherwise block on this non-recursive mutex.
    handler = io::pnp.invalidate;
    if (!handler) {
      io::pnp.invalidations.push_back(InvalidateRelationsCall{CurrentStep(), DeviceObject, Type});
      return;
    }
  }
  handler(DeviceObject, Type);
}

// Without a handler the record is kept and the driver's callback runs at once, so that a driver
// that frees its record there does not leak it.
NTSTATUS IoReportTargetDeviceChangeAsynchronous(PDEVICE_OBJECT PhysicalDeviceObject,
                                                PVOID NotificationStructure,
                                                PDEVICE_CHANGE_COMPLETE_CALLBACK Callback,
                                                PVOID Context) {
  TargetDeviceChangeHandler handler;
  {
    std::lock_guard guard(io::pnp.lock);
    handler = io::pnp.target_change;
  }
  if (handler) return handler(PhysicalDeviceObject, NotificationStructure, Callback, Context);
  const auto* record = static_cast<const TARGET_DEVICE_CUSTOM_NOTIFICATION*>(NotificationStructure);
  // Size counts the fixed header too, so a record with no custom data passes with exactly the
  // offset of CustomDataBuffer. A rejected record is not kept and its callback does not run.
  if (record == nullptr || record->Size < offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto* bytes = static_cast<const uint8_t*>(NotificationStructure);
  {
    std::lock_guard guard(io::pnp.lock);
    // Copies all Size bytes before the callback, which may free the structure.
    io::pnp.target_changes.push_back(TargetDeviceChangeCall{
        CurrentStep(), PhysicalDeviceObject, std::vector<uint8_t>(bytes, bytes + record->Size)});
  }
  // Runs outside the lock, so the callback may report another change.
  if (Callback != nullptr) Callback(Context);
  return STATUS_SUCCESS;
}

}  // extern "C"
