// The I/O manager as the platform sees it: the trace of requests, device information for
// reports, and the namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kapi/kernel.h"

namespace kernel {

// One dispatch of a request to a driver (IofCallDriver, or the I/O manager sending it).
struct IrpTraceEntry {
  int step = -1;
  PDEVICE_OBJECT device = nullptr;
  std::string driver;  // module name of the device's driver
  uint8_t major = 0, minor = 0;
  PIRP irp = nullptr;
  NTSTATUS status = 0;  // what the dispatch routine returned
  uint64_t sequence = 0;  // NextSequence() when it was dispatched
};
// Empty unless the machine keeps records::IrpTrace (system.h).
const std::vector<IrpTraceEntry>& IrpTrace();

// The name a device was created with ("\Device\ferronoted0"), or "".
std::string DeviceName(PDEVICE_OBJECT device);
// The device directly below in its stack (set by IoAttachDeviceToDeviceStack), or nullptr.
PDEVICE_OBJECT AttachedTo(PDEVICE_OBJECT device);
// Every live device object in creation order (a device is live from IoCreateDevice until it is
// deleted; a PDO deleted under a device above it stays live until that one detaches).
std::vector<PDEVICE_OBJECT> LiveDevices();
bool IsLiveDevice(PDEVICE_OBJECT device);
// The live device object whose extension this is, or nullptr.
PDEVICE_OBJECT DeviceOfExtension(const void* extension);
// Resolves "\DosDevices\X" and "\Device\X" names (through symbolic links) to a device.
PDEVICE_OBJECT LookupDevice(const std::u16string& path);
// The device an open of `path` reaches: STATUS_OBJECT_NAME_NOT_FOUND when the name leads
// nowhere, STATUS_NO_SUCH_DEVICE while the device still carries DO_DEVICE_INITIALIZING.
NTSTATUS FindDeviceToOpen(const std::u16string& path, PDEVICE_OBJECT* device);

// Sends a request the way the I/O manager does for its own requests: a fresh IRP for the
// top of the device's stack, its first location filled by `fill` (and the IRP itself by
// `prepare`, when given), and waits for it.
struct SyncResult {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
};
SyncResult SendSynchronous(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill,
                           NTSTATUS initial_status = STATUS_NOT_SUPPORTED,
                           const std::function<void(PIRP)>& prepare = {});

}  // namespace kernel
