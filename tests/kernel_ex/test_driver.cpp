// A small driver for the loader's tests: it traces its entry and unload, keeps one pool block
// while loaded, has a hidden routine the tests call through an exported pointer, and sends a
// read of its own on request.
#include "kapi/driver.h"

extern "C" {
// Set by the tests through the debugger's access to module variables.
KAPI_EXPORT ULONG KexFailEntry = 0;     // DriverEntry fails when set
KAPI_EXPORT ULONG KexLeakAtUnload = 0;  // DriverUnload keeps its block when set
// Filled in by DriverEntry for the tests to call.
KAPI_EXPORT void (*KexHiddenRoutine)(void) = 0;
KAPI_EXPORT PVOID (*KexAllocate)(ULONG Tag) = 0;
KAPI_EXPORT NTSTATUS (*KexSendRead)(PDEVICE_OBJECT Target) = 0;
}

namespace {

const ULONG KEX_TAG = 0x5478654B;  // "KexT"
PVOID KexBlock;

// Not exported: only the module's own symbol table names it.
__attribute__((noinline)) void KexBreakHere(void) {
  DbgPrint("KexBreakHere: ");
  DbgPrint("about to break\n");
  DbgBreakPoint();
}

__attribute__((noinline)) PVOID KexAllocateBlock(ULONG Tag) {
  return ExAllocatePoolWithTag(NonPagedPool, 24, Tag);
}

NTSTATUS NTAPI KexReadDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Context);
  IoFreeIrp(Irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A read of the driver's own to `Target`, freed by its completion routine.
__attribute__((noinline)) NTSTATUS KexSendOwnRead(PDEVICE_OBJECT Target) {
  PIRP irp = IoAllocateIrp(Target->StackSize, FALSE);
  if (irp == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
  IoSetCompletionRoutine(irp, KexReadDone, NULL, TRUE, TRUE, TRUE);
  return IoCallDriver(Target, irp);
}

void NTAPI KexUnload(PDRIVER_OBJECT DriverObject) {
  UNREFERENCED_PARAMETER(DriverObject);
  DbgPrint("KexUnload\n");
  if (!KexLeakAtUnload && KexBlock != NULL) ExFreePoolWithTag(KexBlock, KEX_TAG);
  KexBlock = NULL;
}

}  // namespace

extern "C" KAPI_EXPORT NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                            PUNICODE_STRING RegistryPath) {
  DbgPrint("DriverEntry %wZ at IRQL %d\n", RegistryPath, KeGetCurrentIrql());
  KexHiddenRoutine = KexBreakHere;
  KexAllocate = KexAllocateBlock;
  KexSendRead = KexSendOwnRead;
  KexBlock = ExAllocatePoolWithTag(PagedPool, 16, KEX_TAG);
  if (KexBlock == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  if (KexFailEntry) {
    ExFreePoolWithTag(KexBlock, KEX_TAG);
    KexBlock = NULL;
    return STATUS_UNSUCCESSFUL;
  }
  DriverObject->DriverUnload = KexUnload;
  return STATUS_SUCCESS;
}
