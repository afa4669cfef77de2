// The power manager as the platform and the simulator see it: system sleep and wake turned into
// power requests down the device tree, device power requests for one node, and the record of
// every power request it sent.
//
// One power request at a time per device object and kind: a system request (QUERY_POWER or
// SET_POWER of type SystemPowerState) and a device request (type DevicePowerState) may be active
// together, but PoCallDriver holds the next request of a kind for a device object (and returns
// STATUS_PENDING) until that device's driver has called PoStartNextPowerIrp for the previous one
// (or it has completed). Held requests are sent later by the power manager's own thread.
// WAIT_WAKE is not serialised. A device object with DO_POWER_PAGABLE is called at PASSIVE_LEVEL,
// any other at DISPATCH_LEVEL; requests may complete at DISPATCH_LEVEL on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kapi/kernel.h"
#include "kernel/pnp.h"

namespace kernel::power {

// System sleep (PowerSystemSleeping1..PowerSystemHibernate): IRP_MN_QUERY_POWER of the system
// state to every started stack from the leaves up (children before parents); if one refuses,
// every stack that saw the query (the refuser included) gets IRP_MN_SET_POWER of the present
// system state, in the same order, and the refusal's status is returned. Then IRP_MN_SET_POWER of the system state the same
// way, each stack's request completing before its parent's is sent. The policy owner of each
// stack (its function driver) asks for the device state that follows with PoRequestPowerIrp.
// Waits until every request, those the drivers asked for included, is done.
NTSTATUS Sleep(SYSTEM_POWER_STATE state);
// Wake: IRP_MN_SET_POWER of PowerSystemWorking from the root down (parents before children).
NTSTATUS Wake();
SYSTEM_POWER_STATE SystemState();

// A device set-power request (D0..D3) to the top of a node's stack. Waits for its completion.
NTSTATUS RequestDevicePower(pnp::NodeId node, DEVICE_POWER_STATE state);
// A device query-power request; waits.
NTSTATUS QueryDevicePower(pnp::NodeId node, DEVICE_POWER_STATE state);
// IRP_MN_WAIT_WAKE to the top of a node's stack; returns at once, the request stays with the
// drivers until they complete it.
void ArmWaitWake(pnp::NodeId node, SYSTEM_POWER_STATE deepest_wake_state);

// Returns when no power request the power manager knows of is queued or in flight.
void WaitIdle();

// Every power request sent to the top of a stack, by the power manager itself or asked for by a
// driver (PoRequestPowerIrp), in the order they were sent.
struct RequestRecord {
  int step = -1;
  pnp::NodeId node = 0;           // 0 when the target is in no node's stack
  PDEVICE_OBJECT target = nullptr;
  uint8_t minor = 0;              // IRP_MN_SET_POWER, IRP_MN_QUERY_POWER, IRP_MN_WAIT_WAKE
  POWER_STATE_TYPE type = SystemPowerState;
  ULONG state = 0;                // the SYSTEM_POWER_STATE or DEVICE_POWER_STATE
  bool requested_by_driver = false;
  bool was_queued = false;        // held back until the previous request's PoStartNextPowerIrp
  NTSTATUS status = STATUS_PENDING;  // final status, STATUS_PENDING while in flight
  uint64_t sequence = 0;             // NextSequence() when it was sent
};
// Kept with records::Power (system.h).
std::vector<RequestRecord> Requests();

// "SystemPowerState S3", "DevicePowerState D0" and the like, for reports.
std::string DescribeState(POWER_STATE_TYPE type, ULONG state);

}  // namespace kernel::power
