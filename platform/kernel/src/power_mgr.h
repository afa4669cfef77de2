// The power manager's own pieces: the per-device serialisation of power requests and the record
// of what was sent. Not part of the platform's API.
#pragma once

#include <cstddef>

#include "kapi/kernel.h"
#include "kernel/powermgr.h"

namespace kernel::power::detail {

// Sends a power request whose first stack location is filled to the top of a stack with
// PoCallDriver, remembering `record` (the request's index in the record) for it.
void Dispatch(PDEVICE_OBJECT top, PIRP irp, std::size_t record);
// PoCallDriver's serialisation: true when the request may go to `device` now; false when it is
// held until the device's previous request of its kind is released (its next location is then
// marked pending, and PoCallDriver returns STATUS_PENDING).
bool Admit(PDEVICE_OBJECT device, PIRP irp);
// A request for a pageable device object passed on above PASSIVE_LEVEL: the power thread sends
// it at PASSIVE_LEVEL.
void SendLater(PDEVICE_OBJECT device, PIRP irp);
// PoStartNextPowerIrp from `device`'s driver: the next request of the kind for it may go.
void Release(PDEVICE_OBJECT device, PIRP irp);
// The request is done with: every device object it is still active on lets the next one in.
void ReleaseAll(PIRP irp);
// Whether anything is held back or being sent.
bool Busy();
void WaitUntilQuiet();
void ResetQueues();

// The record (power_mgr.cpp): its index, or SIZE_MAX when the machine keeps no power records
// (the calls given that index then do nothing).
std::size_t AddRecord(RequestRecord record);
void SetRecordStatus(std::size_t record, NTSTATUS status);
void MarkQueued(std::size_t record);

}  // namespace kernel::power::detail
