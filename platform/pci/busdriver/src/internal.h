// What the PCI bus driver's sources share among themselves.
#pragma once

#include "hw_link.h"
#include "pcibus/extensions.h"

namespace pci {

// Pool tags of the driver's allocations ("PciR", "PciB", "PciQ" in memory order).
constexpr ULONG kRelationsTag = 0x52696350;
constexpr ULONG kBusInformationTag = 0x42696350;
constexpr ULONG kResourcesTag = 0x51696350;

// Parameters of the verifier findings the driver raises with DRIVER_VERIFIER_DETECTED_VIOLATION.
constexpr ULONG kVerifierCode = 0xC4;
constexpr ULONG kFindingInterfaceLeaked = 0x1001;       // a PDO deleted with references held
constexpr ULONG kFindingInterfaceOverReleased = 0x1002; // more dereferences than hand-outs

PciCommonExtension* CommonExtensionOf(PDEVICE_OBJECT device);

// ---- Configuration access of one function ---------------------------------------------------
ULONG ReadConfig(const PciPdoExtension* pdo, PVOID buffer, ULONG offset, ULONG length);
ULONG WriteConfig(const PciPdoExtension* pdo, const void* buffer, ULONG offset, ULONG length);
USHORT ReadConfigWord(const PciPdoExtension* pdo, ULONG offset);
void WriteConfigWord(const PciPdoExtension* pdo, ULONG offset, USHORT value);
// Sizes the function's Base Address Registers (writing all-ones and restoring them).
void ProbeBars(hw::FunctionHandle function, UCHAR header_type, PciBar bars[PCI_TYPE0_ADDRESSES]);
// Turns I/O and Memory decoding off, as a stop or removal leaves the function.
void DisableDecoding(const PciPdoExtension* pdo);

// ---- Enumeration ----------------------------------------------------------------------------
// Brings the child list up to date with the bus and returns the relations to report (paged
// pool), or an error status.
NTSTATUS EnumerateBus(PciFdoExtension* fdo, PDEVICE_RELATIONS* relations);
// Takes a child out of its bus's list and deletes its PDO; a verifier finding if a driver above
// still holds one of its bus interfaces.
void DeleteChildPdo(PciPdoExtension* pdo);
// The bus number a child sits on.
UCHAR BusNumberOf(const PciPdoExtension* pdo);

// The buses the driver has, for the platform's look-ups (platform_api.cpp).
void RememberDriver(PDRIVER_OBJECT driver);
void RegisterBus(PciFdoExtension* fdo);
void UnregisterBus(PciFdoExtension* fdo);

// ---- Requests -------------------------------------------------------------------------------
NTSTATUS DispatchPdoPnp(PciPdoExtension* pdo, PIRP irp);
NTSTATUS DispatchFdoPnp(PciFdoExtension* fdo, PIRP irp);
NTSTATUS DispatchRootPdoPnp(PciRootPdoExtension* root, PIRP irp);
NTSTATUS DispatchPdoPower(PciPdoExtension* pdo, PIRP irp);
NTSTATUS DispatchFdoPower(PciFdoExtension* fdo, PIRP irp);
NTSTATUS DispatchRootPdoPower(PciRootPdoExtension* root, PIRP irp);
// Completes a power request the way a bus driver does: PoStartNextPowerIrp, then the status.
// A device set-power request is completed at DISPATCH_LEVEL.
NTSTATUS CompletePowerRequest(PIRP irp, NTSTATUS status);
// Completes a request with its status and information as they stand.
NTSTATUS CompleteAsItCame(PIRP irp);
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information);
// The relations a PDO gives for TargetDeviceRelation: itself.
NTSTATUS AnswerTargetRelation(PDEVICE_OBJECT pdo, PIRP irp);

// ---- Resources ------------------------------------------------------------------------------
NTSTATUS QueryResources(PciPdoExtension* pdo, PCM_RESOURCE_LIST* list);
NTSTATUS QueryRequirements(PciPdoExtension* pdo, PIO_RESOURCE_REQUIREMENTS_LIST* list);
NTSTATUS StartFunction(PciPdoExtension* pdo, PCM_RESOURCE_LIST allocated);

// ---- Interfaces -----------------------------------------------------------------------------
NTSTATUS QueryBusInterface(PciPdoExtension* pdo, PIO_STACK_LOCATION stack);
void InitializeRootInterface(PciFdoExtension* root);

}  // namespace pci
