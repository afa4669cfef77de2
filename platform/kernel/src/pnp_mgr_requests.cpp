// The PnP manager's requests: each from a fresh IRP for the top of the node's stack, status
// preset to STATUS_NOT_SUPPORTED as drivers expect, sent from the PnP thread and waited for.
#include "kernel/system.h"
#include "pnp_mgr.h"

namespace kernel::pnp::detail {
namespace {

void Record(NodeId node, uint8_t minor, ULONG relation_type, NTSTATUS status, uint64_t sequence) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  ++tree.requests_sent;
  if (KeepsRecords(records::PnpRequests)) {
    tree.requests.push_back({CurrentStep(), node, minor, relation_type, status, sequence});
  }
}

// How often the PnP manager asks for the IRP of a REMOVE_DEVICE before it gives up for now.
constexpr int kRemovalAttempts = 64;

}  // namespace

PnpResult SendPnp(NodeId node, uint8_t minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                  ULONG_PTR information) {
  PDEVICE_OBJECT pdo = ReadNode(node, [](const DeviceNode& n) { return n.pdo; });
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  const uint64_t sequence = NextSequence();
  PnpResult result;
  ULONG relation_type = 0;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  for (int attempt = 1; irp == nullptr && minor == IRP_MN_REMOVE_DEVICE && attempt < kRemovalAttempts;
       ++attempt) {
    irp = IoAllocateIrp(top->StackSize, FALSE);
  }
  if (irp == nullptr) {
    result.status = STATUS_INSUFFICIENT_RESOURCES;
    result.sent = false;
    Record(node, minor, relation_type, result.status, sequence);
    return result;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = information;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = minor;
  if (fill) fill(location);
  if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
    relation_type = static_cast<ULONG>(location->Parameters.QueryDeviceRelations.Type);
  }
  // Finished for us at the top of its completion: the status block is filled and the event
  // signalled once the last driver is done with it, and the IRP is ours to free.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io_status{};
  irp->UserEvent = &done;
  irp->UserIosb = &io_status;
  IofCallDriver(top, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  result.status = io_status.Status;
  result.information = io_status.Information;
  IoFreeIrp(irp);
  Record(node, minor, relation_type, result.status, sequence);
  return result;
}

}  // namespace kernel::pnp::detail
