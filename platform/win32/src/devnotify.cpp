// Device notifications for a service: a registration on a file handle, over the I/O manager's
// registration on the handle's file object, whose events reach the service's handler as
// SERVICE_CONTROL_DEVICEEVENT with a DEV_BROADCAST_HANDLE.
#include <algorithm>
#include <cstring>
#include <map>

#include "files.h"
#include "injected_faults.h"
#include "kernel/system.h"
#include "process.h"
#include "scheduler.h"
#include "scm.h"
#include "win32/devnotify.h"

namespace win32::detail {
namespace {

struct Registration {
  Process* process = nullptr;
  std::string service;
  HANDLE handle = nullptr;  // the file handle registered for, as the program knows it
  kernel::user::RegistrationId kernel_registration = 0;
};

struct Registrations {
  std::map<uintptr_t, Registration> active;
  std::vector<DeviceEventDelivery> deliveries;
  uintptr_t next = 0x00200000;
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

// What the custom notification record holds ahead of its data: version, size, event GUID, file
// object, name offset.
constexpr size_t kCustomHeader = 28;
constexpr size_t kCustomEventOffset = 4;
constexpr size_t kCustomNameOffset = 24;

// The DEV_BROADCAST_HANDLE for an event, as the platform lays it out: the fixed part, and for a
// custom event its GUID, name offset and data, dbch_size counting up to the data's end.
std::vector<uint8_t> Broadcast(const GUID& event, std::span<const uint8_t> record, HANDLE handle,
                               uintptr_t notify, DWORD& event_type) {
  const bool custom = kernel::user::SameGuid(event, kernel::user::kGuidPnpCustomNotification);
  size_t data_bytes = 0;
  if (custom && record.size() >= kCustomHeader) {
    uint16_t size = 0;
    std::memcpy(&size, record.data() + 2, sizeof size);
    data_bytes = std::min<size_t>(size, record.size()) - std::min<size_t>(size, kCustomHeader);
  }
  const size_t total = custom ? offsetof(DEV_BROADCAST_HANDLE, dbch_data) + data_bytes
                              : sizeof(DEV_BROADCAST_HANDLE);
  std::vector<uint8_t> bytes(std::max(total, sizeof(DEV_BROADCAST_HANDLE)), 0);
  DEV_BROADCAST_HANDLE header{};
  header.dbch_size = static_cast<DWORD>(total);
  header.dbch_devicetype = DBT_DEVTYP_HANDLE;
  header.dbch_handle = handle;
  header.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(notify);
  if (custom && record.size() >= kCustomHeader) {
    std::memcpy(&header.dbch_eventguid, record.data() + kCustomEventOffset, sizeof(GUID));
    std::memcpy(&header.dbch_nameoffset, record.data() + kCustomNameOffset, sizeof(LONG));
  }
  std::memcpy(bytes.data(), &header, offsetof(DEV_BROADCAST_HANDLE, dbch_data));
  if (data_bytes != 0) {
    std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_HANDLE, dbch_data),
                record.data() + kCustomHeader, data_bytes);
  }
  bytes.resize(total);
  if (custom) {
    event_type = DBT_CUSTOMEVENT;
  } else if (kernel::user::SameGuid(event, kernel::user::kGuidTargetDeviceQueryRemove)) {
    event_type = DBT_DEVICEQUERYREMOVE;
  } else if (kernel::user::SameGuid(event, kernel::user::kGuidTargetDeviceRemoveCancelled)) {
    event_type = DBT_DEVICEQUERYREMOVEFAILED;
  } else if (kernel::user::SameGuid(event, kernel::user::kGuidTargetDeviceRemoveComplete)) {
    event_type = DBT_DEVICEREMOVECOMPLETE;
  } else {
    event_type = 0;
  }
  return bytes;
}

// The manager waits this long for a service to answer a query-remove.
constexpr auto kQueryTimeout = std::chrono::seconds(30);

// On the PnP manager's thread.
NTSTATUS Deliver(uintptr_t notify, const GUID& event, std::span<const uint8_t> record) {
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto it = registrations().active.find(notify);
  if (it == registrations().active.end()) return STATUS_SUCCESS;
  const Registration& registration = it->second;
  DWORD event_type = 0;
  auto request = std::make_shared<ControlRequest>();
  request->event_data = Broadcast(event, record, registration.handle, notify, event_type);
  if (event_type == 0) return STATUS_SUCCESS;  // an event the platform has no code for
  request->control = SERVICE_CONTROL_DEVICEEVENT;
  request->event_type = event_type;
  request->has_event_data = true;
  DeviceEventDelivery delivery{kernel::CurrentStep(), registration.service,
                               static_cast<uint32_t>(notify), registration.kernel_registration,
                               event_type, request->event_data, false, kernel::NextPlace()};
  ServiceRecord* service = ServiceForProcess(*registration.process);
  delivery.delivered = service != nullptr && QueueControl(*service, request);
  registrations().deliveries.push_back(delivery);
  if (!delivery.delivered || event_type != DBT_DEVICEQUERYREMOVE) return STATUS_SUCCESS;
  // A query-remove waits for the answer: the service may refuse the removal.
  Scheduler::Get().WaitUntil(lock, [&] { return request->done; }, kQueryTimeout);
  return request->done && request->result == BROADCAST_QUERY_DENY ? STATUS_UNSUCCESSFUL
                                                                  : STATUS_SUCCESS;
}

void ForgetProcessRegistrations(Process& process) {
  auto& active = registrations().active;
  for (auto it = active.begin(); it != active.end();) {
    it = it->second.process == &process ? active.erase(it) : std::next(it);
  }
}

}  // namespace

void ResetDeviceNotifications() {
  registrations().active.clear();
  registrations().deliveries.clear();
  registrations().next = 0x00200000;
}

void RegisterDeviceNotificationHooks() { OnProcessEnded(ForgetProcessRegistrations); }

}  // namespace win32::detail

namespace win32 {
std::vector<DeviceEventDelivery> DeviceEventDeliveries() {
  detail::Scheduler::Lock lock(detail::Scheduler::Get().mutex());
  return detail::registrations().deliveries;
}
}  // namespace win32

using namespace win32::detail;

extern "C" {

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  if (CallFails("RegisterDeviceNotificationW", __builtin_return_address(0))) return nullptr;
  if (flags == DEVICE_NOTIFY_WINDOW_HANDLE) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // the stand-in has no windows
    return nullptr;
  }
  if (flags != DEVICE_NOTIFY_SERVICE_HANDLE) {
    SetLastError(ERROR_INVALID_FLAGS);
    return nullptr;
  }
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(filter);
  if (header == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (header->dbch_devicetype != DBT_DEVTYP_HANDLE) {
    // Interface classes and the other kinds are not part of the stand-in.
    SetLastError(header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE ? ERROR_NOT_SUPPORTED
                                                                       : ERROR_INVALID_DATA);
    return nullptr;
  }
  if (header->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
    SetLastError(ERROR_INVALID_DATA);  // too short to name a handle
    return nullptr;
  }
  const HANDLE handle = static_cast<const DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;

  Scheduler::Lock lock(Scheduler::Get().mutex());
  Process& process = CurrentProcess();
  ServiceRecord* service = ServiceOfStatusHandle(static_cast<SERVICE_STATUS_HANDLE>(recipient));
  if (service == nullptr || service->process != &process) {
    SetLastError(ERROR_INVALID_HANDLE);  // not this process's service status handle
    return nullptr;
  }
  auto file = Reference<File>(handle);
  if (!file) return nullptr;
  const uintptr_t notify = registrations().next;
  registrations().next += 0x10;
  Registration registration{&process, service->config.name, handle, 0};
  registrations().active[notify] = registration;
  lock.unlock();

  const auto registered = kernel::user::RegisterDeviceChange(
      file->process, file->handle,
      [notify](const GUID& event, std::span<const uint8_t> record) {
        return Deliver(notify, event, record);
      });
  lock.lock();
  if (!NT_SUCCESS(registered.status)) {
    registrations().active.erase(notify);
    SetLastError(kernel::user::Win32ErrorOf(registered.status));
    return nullptr;
  }
  auto it = registrations().active.find(notify);
  if (it != registrations().active.end()) it->second.kernel_registration = registered.registration;
  return reinterpret_cast<HDEVNOTIFY>(notify);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  if (CallFails("UnregisterDeviceNotification", __builtin_return_address(0))) return FALSE;
  Scheduler::Lock lock(Scheduler::Get().mutex());
  auto it = registrations().active.find(reinterpret_cast<uintptr_t>(handle));
  if (it == registrations().active.end() || it->second.process != &CurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const kernel::user::RegistrationId kernel_registration = it->second.kernel_registration;
  registrations().active.erase(it);  // from now on nothing more is delivered through it
  lock.unlock();
  if (kernel_registration != 0) kernel::user::UnregisterDeviceChange(kernel_registration);
  return TRUE;
}

}  // extern "C"
