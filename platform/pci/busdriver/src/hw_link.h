// The bus driver's one door to the PCI hardware model: configuration cycles by bus number and
// slot (routed through the bridges as they are programmed now), the identity of the function a
// cycle reaches, access to one known function's space, its power state and its slot. Nothing
// here waits on the PnP manager, so callers may be at DISPATCH_LEVEL.
#pragma once

#include <optional>

#include "kapi/kernel.h"

namespace pcihw {
class Machine;
}

namespace pci::hw {

// A function of the model, by its identity (never reused); 0 is none. Once the function has
// been pulled, IsPresent says so and its accesses transfer nothing.
using FunctionHandle = ULONG;
constexpr FunctionHandle kNoFunction = 0;

// The machine the driver works on; set when the root bus is created, cleared at teardown.
void SetMachine(pcihw::Machine* machine);
pcihw::Machine* CurrentMachine();

// The function that a configuration cycle for (bus, device, function) reaches now.
FunctionHandle FunctionAt(UCHAR bus, UCHAR device, UCHAR function);
bool IsPresent(FunctionHandle function);
// The same, and when a function is there, `length` bytes of its space read into `buffer` (as
// ReadFunction would); nothing is read where none answers.
FunctionHandle FunctionAtAndRead(UCHAR bus, UCHAR device, UCHAR function, PVOID buffer,
                                 ULONG offset, ULONG length);

// Bytes of one function's space; the count transferred (0 once the function is gone or while
// no bridge routes to it).
ULONG ReadFunction(FunctionHandle function, PVOID buffer, ULONG offset, ULONG length);
ULONG WriteFunction(FunctionHandle function, const void* buffer, ULONG offset, ULONG length);

// A configuration cycle from the root: all-ones and nothing written where no function answers.
ULONG ReadRouted(UCHAR bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length);
ULONG WriteRouted(UCHAR bus, ULONG slot, const void* buffer, ULONG offset, ULONG length);

// D0..D3 as the function's power-management state (a return from D3 resets per the model).
void SetPowerState(FunctionHandle function, DEVICE_POWER_STATE state);

// The number of the slot the function's card sits in, 0xFFFFFFFF when it is not in a slot.
ULONG SlotNumber(FunctionHandle function);

// Ejects what sits in a slot: the slot's power is cut and the card released, so its functions
// are gone from then on (and the bus is told, as for any change of the slot). False when the
// slot is empty or unknown.
bool EjectSlot(ULONG slot);

// The window sizes the firmware gave a bridge: I/O, memory, prefetchable.
struct FirmwareWindows {
  ULONG io, memory, prefetch;
};
std::optional<FirmwareWindows> WindowsOf(FunctionHandle function);

// How many alternative requirement lists a bridge asks for (1 unless the machine says more).
ULONG RequirementLists(FunctionHandle function);
void SetRequirementLists(FunctionHandle function, ULONG lists);

}  // namespace pci::hw
