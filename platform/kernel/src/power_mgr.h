// The power manager's own pieces: the per-stack serialisation of power requests and the record
// of what was sent. Not part of the platform's API.
#pragma once

#include <cstddef>

#include "kapi/kernel.h"
#include "kernel/powermgr.h"

namespace kernel::power::detail {

// Sends a power request whose first stack location is filled, to the top of a stack, with
// PoCallDriver: now, or once the stack's previous request of the same kind was released by
// PoStartNextPowerIrp or by its completion. `record` is the request's index in the record.
void Dispatch(PDEVICE_OBJECT top, PIRP irp, std::size_t record);
// The request is done with for serialisation: the next one of its stack and kind may go.
void Release(PIRP irp);
// Whether anything is held back or being sent.
bool Busy();
void WaitUntilQuiet();
void ResetQueues();

// The record (power_mgr.cpp).
std::size_t AddRecord(RequestRecord record);
void SetRecordStatus(std::size_t record, NTSTATUS status);
void MarkQueued(std::size_t record);

}  // namespace kernel::power::detail
