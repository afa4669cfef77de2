// Small built-in drivers for the PnP and power manager tests: a bus driver whose buses and
// children are described by TestDevice, a function driver that owns power policy, and a filter
// that replaces resource requirement lists.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "kapi/kernel.h"

namespace pnptest {

struct TestDevice {
  std::string name;
  bool present = true;
  bool is_bus = false;
  std::vector<TestDevice*> children;           // for a bus
  std::vector<IO_RESOURCE_DESCRIPTOR> needs;   // one alternative list; empty: no requirements
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> boot;
  bool refuse_query_remove = false;
  bool refuse_query_stop = false;
  bool fail_start = false;
  bool fail_requirements = false;  // IRP_MN_QUERY_RESOURCE_REQUIREMENTS fails
  bool hold_device_power = false;  // the PDO keeps device power requests until Finish()
  bool refuse_sleep = false;       // the PDO refuses a system query-power for a sleep state
  // What happened to it.
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> started_with;
  int starts = 0;
  std::thread::id enumerated_on;  // the thread of the last BusRelations query of a bus
};

struct Drivers {
  PDRIVER_OBJECT bus = nullptr;
  PDRIVER_OBJECT function = nullptr;
  PDRIVER_OBJECT filter = nullptr;
};
Drivers CreateDrivers();
// The root PDO for a bus description (created by the bus driver).
PDEVICE_OBJECT CreateRootPdo(TestDevice* root);

// The filter's record: the lists it replaced (freed by it) and the lists it put in their place.
struct FilterRecord {
  std::vector<void*> freed, installed;
};
FilterRecord& Filtered();

// Device power requests a held PDO keeps; FinishHeld completes the oldest.
std::size_t HeldPowerRequests();
void FinishHeld();
// Order in which power requests reached PDOs: (device name, minor, type, state).
struct PowerSeen {
  std::string device;
  UCHAR minor;
  POWER_STATE_TYPE type;
  ULONG state;
};
std::vector<PowerSeen>& PowerOrder();

IO_RESOURCE_DESCRIPTOR PortNeed(ULONG length, ULONG alignment);
IO_RESOURCE_DESCRIPTOR MemoryNeed(ULONG length, ULONG alignment, USHORT flags = 0);

// The description behind a PDO the bus driver made.
TestDevice* DeviceOf(PDEVICE_OBJECT pdo);

void ResetRecords();

}  // namespace pnptest
