// Device events as the services received them: every broadcast record the platform built for a
// registration made with RegisterDeviceNotificationW, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/system.h"

namespace win32 {

struct DeviceEventDelivery {
  int step = -1;
  std::string service;              // the recipient
  uint32_t notify_handle = 0;       // the HDEVNOTIFY of the registration
  uint32_t kernel_registration = 0; // the I/O manager's registration it came through
  uint32_t event_type = 0;          // DBT_CUSTOMEVENT, DBT_DEVICEQUERYREMOVE, ...
  std::vector<uint8_t> broadcast;   // the DEV_BROADCAST_HANDLE as the handler received it
  // Queued for the service's handler; false when the service could take no control (stopped,
  // or no handler registered), so the record went nowhere.
  bool delivered = false;
  kernel::SequencePlace place;  // among the machine's records, as it was handed over
};

std::vector<DeviceEventDelivery> DeviceEventDeliveries();

}  // namespace win32
