// The PnP manager's requests: each from a fresh IRP for the top of the node's stack, status
// preset to STATUS_NOT_SUPPORTED as drivers expect, sent from the PnP thread and waited for.
#include "kernel/system.h"
#include "pnp_mgr.h"

namespace kernel::pnp::detail {
namespace {

// The request comes back to us: signal the waiter and keep the IRP, which we free ourselves.
NTSTATUS RequestDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void Record(NodeId node, uint8_t minor, ULONG relation_type, NTSTATUS status) {
  Tree& tree = TheTree();
  std::lock_guard lock(tree.mutex);
  tree.requests.push_back({CurrentStep(), node, minor, relation_type, status});
}

}  // namespace

PnpResult SendPnp(NodeId node, uint8_t minor, const std::function<void(PIO_STACK_LOCATION)>& fill,
                  ULONG_PTR information) {
  PDEVICE_OBJECT pdo = Copy(node).pdo;
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  PnpResult result;
  ULONG relation_type = 0;
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    result.status = STATUS_INSUFFICIENT_RESOURCES;
    Record(node, minor, relation_type, result.status);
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
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, RequestDone, &done, TRUE, TRUE, TRUE);
  if (IofCallDriver(top, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  result.status = irp->IoStatus.Status;
  result.information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  Record(node, minor, relation_type, result.status);
  return result;
}

}  // namespace kernel::pnp::detail
