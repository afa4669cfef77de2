// One PnP request to a device's stack outside the manager's own sequences, as a debugger or a
// test bench asks for it; the node's state follows what the request did.
#include "pnp_mgr.h"

namespace kernel::pnp {

NTSTATUS SendRequest(NodeId node, uint8_t minor) {
  using namespace detail;
  NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
  Run([&] {
    const DeviceNode n = Copy(node);
    if (n.id == 0 || !n.Live()) return;
    if (minor == IRP_MN_START_DEVICE) {
      // A start gives the device resources afresh, as after a rebalance.
      status = AssignAndStart(node) ? STATUS_SUCCESS : Copy(node).status;
      return;
    }
    status = SendPnp(node, minor, nullptr).status;
    if (minor == IRP_MN_REMOVE_DEVICE) {
      // Its bus still reports the PDO: the node stays, removed, until an enumeration drops it.
      Change(node, [](DeviceNode& m) {
        m.state = NodeState::Removed;
        m.assigned.clear();
      });
    } else if (minor == IRP_MN_STOP_DEVICE) {
      Change(node, [](DeviceNode& m) {
        m.state = NodeState::Stopped;
        m.assigned.clear();
        if (!m.is_root) m.windows = {};
      });
    }
  });
  return status;
}

}  // namespace kernel::pnp
