// The PCI bus driver as the platform and the simulator see it: its entry, the root bus's PDO for
// a hardware hierarchy, finding a function's PDO, and the slot-change hook.
//
// Children and their PDOs: each bus FDO enumerates its bus at every BusRelations query and
// reports every present function in (device, function) order, those reported before included.
// A function that went away is left out from then on; its PDO is deleted at the REMOVE_DEVICE
// that follows. A PDO that is given REMOVE_DEVICE while its function is still there stays (it
// is reported again) until the function goes away, and is deleted at the enumeration that finds
// it gone (or with its bus).
//
// Verifier findings: bug check 0xC4 (DRIVER_VERIFIER_DETECTED_VIOLATION) with parameter 1
//   0x1001: a PDO deleted while standard bus interfaces handed out for it were not given back
//           (parameter 2 the PDO, 3 the references still held);
//   0x1002: InterfaceDereference called more often than interfaces were handed out
//           (parameter 2 the PDO, 3 the count after the call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kapi/kernel.h"

namespace pcihw {
class Machine;
struct SlotEvent;
enum class FunctionId : uint32_t;
}

namespace pci {

// For kernel::CreateBuiltinDriver("pci", PciDriverEntry).
NTSTATUS NTAPI PciDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Makes the PDO of the machine's root bus (owned by the PCI driver; hand it to the PnP manager
// as a root device), and hooks the machine's slot changes to the enumeration of the bus that
// holds the slot. One machine at a time.
PDEVICE_OBJECT CreateRootBusPdo(PDRIVER_OBJECT pci_driver, pcihw::Machine& machine);
// Forgets the machine (at the end of a run, before the kernel shuts down).
void DetachMachine();

// The PDO of the function at bus/device/function (bus numbers as the bridges say now), or
// nullptr.
PDEVICE_OBJECT FindFunctionPdo(UCHAR bus, UCHAR device, UCHAR function);

// "BB:DD.F" for a function's PDO, "root" for the root bus's PDO; nothing for other devices.
std::optional<std::string> DescribePdo(PDEVICE_OBJECT pdo);

// Whether a PDO is one of this driver's function PDOs, and a bridge's.
bool IsFunctionPdo(PDEVICE_OBJECT pdo);
bool IsBridgePdo(PDEVICE_OBJECT pdo);

// The slot-change hook that CreateRootBusPdo installs as the machine's slot observer: a card
// inserted into or pulled from a slot has the bus that holds the slot enumerated again
// (IoInvalidateDeviceRelations on that bus's PDO).
void OnSlotChanged(const pcihw::SlotEvent& event);

// A per-function option of the machine: the number of alternative requirement lists a bridge
// asks for (1 unless set). Takes effect for PDOs made after the call.
void SetBridgeRequirementLists(pcihw::FunctionId bridge, ULONG lists);

}  // namespace pci
