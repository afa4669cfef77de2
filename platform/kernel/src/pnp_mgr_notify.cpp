// Target-device-change notifications: a driver's custom record is checked and copied during the
// report (the driver may rewrite its buffer as soon as the call returns) and delivered later,
// from the PnP thread, to everyone registered on a device of that PDO's stack, each with its own
// file object in the copy; the removal events go to the same registrations. Also the calls
// drivers make into the PnP manager, which only queue work.
#include <algorithm>
#include <cstring>

#include "kernel/bugcheck.h"
#include "kernel/system.h"
#include "kernel/user_io.h"
#include "pnp_mgr.h"
#include "pnp_mgr_calls.h"

namespace kernel::pnp::detail {
namespace {

// The record's fixed part, up to its custom data.
constexpr std::size_t kHeaderSize = offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer);
// Larger records are taken as a driver's mistake, not as data.
constexpr std::size_t kLargestRecord = 0x1000;
// PNP_DETECTED_FATAL_ERROR's parameter for a call that needs a PDO and was given something else.
constexpr uint32_t kInvalidPdo = 2;

struct Registration {
  RegistrationId id = 0;
  PDEVICE_OBJECT device = nullptr;
  PFILE_OBJECT file = nullptr;  // the file object registered on, when there is one
  DeviceEventCallback callback;
};

struct Notifications {
  std::mutex mutex;
  std::vector<Registration> registrations;
  std::vector<NotificationReport> reports;
  RegistrationId next_id = 1;
};

Notifications& TheNotifications() {
  static Notifications notifications;
  return notifications;
}

bool InStack(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo) {
  const auto stack = StackOf(pdo);
  return std::find(stack.begin(), stack.end(), device) != stack.end();
}

bool StillRegistered(RegistrationId id) {
  Notifications& n = TheNotifications();
  std::lock_guard lock(n.mutex);
  return std::any_of(n.registrations.begin(), n.registrations.end(),
                     [&](const auto& r) { return r.id == id; });
}

std::vector<Registration> RegistrationsOnStack(PDEVICE_OBJECT pdo) {
  Notifications& n = TheNotifications();
  std::vector<Registration> all;
  {
    std::lock_guard lock(n.mutex);
    all = n.registrations;
  }
  std::vector<Registration> on_stack;
  for (auto& r : all) {
    if (InStack(r.device, pdo)) on_stack.push_back(std::move(r));
  }
  return on_stack;
}

void Deliver(std::size_t report_index, PDEVICE_OBJECT pdo, std::vector<uint8_t> record,
             PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context) {
  Notifications& n = TheNotifications();
  std::vector<Registration> recipients;
  {
    std::lock_guard lock(n.mutex);
    for (const auto& r : n.registrations) recipients.push_back(r);
  }
  std::vector<RegistrationId> delivered;
  for (const auto& r : recipients) {
    if (!InStack(r.device, pdo) || !StillRegistered(r.id)) continue;
    // Each recipient's copy names its own file object.
    std::vector<uint8_t> copy = record;
    auto* header = reinterpret_cast<TARGET_DEVICE_CUSTOM_NOTIFICATION*>(copy.data());
    header->FileObject = r.file;
    r.callback(user::kGuidPnpCustomNotification, std::span<const uint8_t>(copy));
    delivered.push_back(r.id);
  }
  {
    std::lock_guard lock(n.mutex);
    if (report_index < n.reports.size()) n.reports[report_index].delivered = std::move(delivered);
  }
  if (callback != nullptr) {
    RoutineScope scope(reinterpret_cast<const void*>(callback));
    callback(context);
  }
}

// A known PDO of the tree (of a node not yet deleted), or a bug check as the platform does.
void RequirePdo(PDEVICE_OBJECT device, const char* call) {
  const NodeId node = NodeOfPdo(device);
  if (node != 0 && Copy(node).state != NodeState::Deleted) return;
  RaiseBugCheck(bugcode::PNP_DETECTED_FATAL_ERROR, kInvalidPdo, reinterpret_cast<uintptr_t>(device),
                0, 0, std::string(call) + " was given a device object that is not a PDO");
}

}  // namespace

void ResetNotifications() {
  Notifications& n = TheNotifications();
  std::lock_guard lock(n.mutex);
  n.registrations.clear();
  n.reports.clear();
  n.next_id = 1;
}

NTSTATUS ReportTargetDeviceChange(PDEVICE_OBJECT pdo, PVOID notification,
                                  PDEVICE_CHANGE_COMPLETE_CALLBACK callback, PVOID context) {
  RequirePdo(pdo, "IoReportTargetDeviceChangeAsynchronous");
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<uint8_t> record;
  if (notification == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    const auto* header = static_cast<const TARGET_DEVICE_CUSTOM_NOTIFICATION*>(notification);
    const std::size_t size = header->Size;
    const bool name_ok = header->NameBufferOffset == -1 ||
                         (header->NameBufferOffset >= 0 &&
                          kHeaderSize + static_cast<std::size_t>(header->NameBufferOffset) < size);
    if (size < kHeaderSize || size > kLargestRecord || !name_ok) {
      status = STATUS_INVALID_PARAMETER;
      // What the header claims is not to be trusted: keep only the fixed part for the report.
      const auto* bytes = static_cast<const uint8_t*>(notification);
      record.assign(bytes, bytes + kHeaderSize);
    } else {
      const auto* bytes = static_cast<const uint8_t*>(notification);
      record.assign(bytes, bytes + size);
      // The removal events are the PnP manager's own to report.
      if (user::IsPlatformDeviceEvent(header->Event)) status = STATUS_INVALID_DEVICE_REQUEST;
    }
  }
  Notifications& n = TheNotifications();
  std::size_t index = 0;
  {
    std::lock_guard lock(n.mutex);
    // Numbered whether kept or not, so that the numbering is the same whatever is kept.
    const uint64_t sequence = NextSequence();
    if (KeepsRecords(records::Notifications)) {
      index = n.reports.size();
      n.reports.push_back({CurrentStep(), pdo, record, status, {}, sequence});
    } else {
      index = SIZE_MAX;  // no report to fill in at delivery
    }
  }
  if (NT_SUCCESS(status)) {
    Post([index, pdo, record = std::move(record), callback, context]() mutable {
      Deliver(index, pdo, std::move(record), callback, context);
    });
  }
  return status;
}

NTSTATUS NotifyRemovalEvent(PDEVICE_OBJECT pdo, const GUID& event) {
  const bool query = user::SameGuid(event, user::kGuidTargetDeviceQueryRemove);
  NTSTATUS refusal = STATUS_SUCCESS;
  for (const Registration& r : RegistrationsOnStack(pdo)) {
    if (!StillRegistered(r.id)) continue;
    const NTSTATUS answer = r.callback(event, {});
    if (query && !NT_SUCCESS(answer) && NT_SUCCESS(refusal)) refusal = answer;
  }
  return refusal;
}

void InvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
  RequirePdo(pdo, "IoInvalidateDeviceRelations");
  if (type != BusRelations) return;  // only bus relations change the tree
  Post([pdo] {
    const NodeId node = NodeOfPdo(pdo);
    if (node != 0) Enumerate(node);
  });
}

}  // namespace kernel::pnp::detail

namespace kernel::pnp {

RegistrationId RegisterTargetDeviceNotification(PDEVICE_OBJECT device_in_stack,
                                                NotificationCallback callback) {
  return RegisterTargetDeviceEvents(
      device_in_stack, nullptr,
      [callback = std::move(callback)](const GUID& event, std::span<const uint8_t> record) {
        if (user::SameGuid(event, user::kGuidPnpCustomNotification)) callback(record);
        return STATUS_SUCCESS;
      });
}

RegistrationId RegisterTargetDeviceEvents(PDEVICE_OBJECT device_in_stack, PFILE_OBJECT file,
                                          DeviceEventCallback callback) {
  auto& n = detail::TheNotifications();
  std::lock_guard lock(n.mutex);
  const RegistrationId id = n.next_id++;
  n.registrations.push_back({id, device_in_stack, file, std::move(callback)});
  return id;
}

bool UnregisterTargetDeviceNotification(RegistrationId registration) {
  auto& n = detail::TheNotifications();
  std::lock_guard lock(n.mutex);
  return std::erase_if(n.registrations, [&](const auto& r) { return r.id == registration; }) != 0;
}

std::vector<NotificationReport> Notifications() {
  auto& n = detail::TheNotifications();
  std::lock_guard lock(n.mutex);
  return n.reports;
}

}  // namespace kernel::pnp
