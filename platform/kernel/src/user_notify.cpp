// Registrations for target-device-change notifications on a handle: the PnP manager's
// registration on the handle's file object, withdrawn on request or when the process ends.
#include <cstring>

#include "kernel/pnp.h"
#include "kernel/system.h"
#include "user_internal.h"

namespace kernel::user {
namespace detail {
namespace {

// Ties device-change registrations to the process that made them, so that they can be withdrawn
// together. RegisterDeviceChange registers the handle's file object with the PnP manager and notes
// the owner under the returned id; UnregisterDeviceChange removes that note and then the
// registration. The owners map has a mutex of its own, separate from the state's lock.
struct Registrations {
  std::mutex mutex;
  std::map<RegistrationId, ProcessId> owners;
};
Registrations& TheRegistrations() {
  static Registrations registrations;
  return registrations;
}

void Reset() {
  Registrations& r = TheRegistrations();
  std::lock_guard lock(r.mutex);
  r.owners.clear();
}
[[maybe_unused]] const bool registered = [] {
  OnBoot(&Reset);
  OnShutdown(&Reset);
  return true;
}();

}  // namespace

// The ids are collected first because UnregisterDeviceChange takes the same non-recursive mutex
// and erases from the map.
void UnregisterProcessDeviceChanges(ProcessId process) {
  std::vector<RegistrationId> owned;
  {
    Registrations& r = TheRegistrations();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, owner] : r.owners) {
      if (owner == process) owned.push_back(id);
    }
  }
  for (RegistrationId id : owned) UnregisterDeviceChange(id);
}

}  // namespace detail

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

bool IsPlatformDeviceEvent(const GUID& event) {
  return SameGuid(event, kGuidTargetDeviceQueryRemove) ||
         SameGuid(event, kGuidTargetDeviceRemoveCancelled) ||
         SameGuid(event, kGuidTargetDeviceRemoveComplete);
}

RegisterResult RegisterDeviceChange(ProcessId process, Handle handle,
                                    DeviceChangeCallback callback) {
  PFILE_OBJECT file = FileObjectOf(process, handle);
  // An empty callback is refused with the same status as a bad handle.
  if (file == nullptr || !callback) return RegisterResult{STATUS_INVALID_HANDLE, 0};
  const pnp::RegistrationId id =
      pnp::RegisterTargetDeviceEvents(file->DeviceObject, file, std::move(callback));
  detail::Registrations& r = detail::TheRegistrations();
  std::lock_guard lock(r.mutex);
  r.owners[static_cast<RegistrationId>(id)] = process;
  return RegisterResult{STATUS_SUCCESS, static_cast<RegistrationId>(id)};
}

NTSTATUS UnregisterDeviceChange(RegistrationId registration) {
  {
    detail::Registrations& r = detail::TheRegistrations();
    std::lock_guard lock(r.mutex);
    // Erasing under the lock lets one of two simultaneous callers go on to the PnP manager; the
    // other, like a caller with an unknown id, gets STATUS_INVALID_PARAMETER.
    if (r.owners.erase(registration) == 0) return STATUS_INVALID_PARAMETER;
  }
  pnp::UnregisterTargetDeviceNotification(static_cast<pnp::RegistrationId>(registration));
  return STATUS_SUCCESS;
}

}  // namespace kernel::user
