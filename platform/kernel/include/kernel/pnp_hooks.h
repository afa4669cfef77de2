// Where the I/O manager sends the PnP calls drivers make: the PnP manager registers its handlers;
// without one, the calls are recorded, so that tests can see them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kapi/kernel.h"

namespace kernel {

using InvalidateRelationsHandler = std::function<void(PDEVICE_OBJECT, DEVICE_RELATION_TYPE)>;
using TargetDeviceChangeHandler = std::function<NTSTATUS(
    PDEVICE_OBJECT pdo, PVOID notification, PDEVICE_CHANGE_COMPLETE_CALLBACK callback,
    PVOID context)>;

// Handlers stay across Boot; an empty function removes one.
void SetInvalidateRelationsHandler(InvalidateRelationsHandler handler);
void SetTargetDeviceChangeHandler(TargetDeviceChangeHandler handler);

// Calls made while no handler was set (since Boot).
struct InvalidateRelationsCall {
  int step = -1;
  PDEVICE_OBJECT device = nullptr;
  DEVICE_RELATION_TYPE type = BusRelations;
};
std::vector<InvalidateRelationsCall> UnhandledInvalidateRelations();

struct TargetDeviceChangeCall {
  int step = -1;
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<uint8_t> record;  // the notification's Size bytes
};
std::vector<TargetDeviceChangeCall> UnhandledTargetDeviceChanges();

}  // namespace kernel
