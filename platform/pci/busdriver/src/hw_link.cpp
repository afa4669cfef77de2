/*
 * Turns the driver's handles, slots and raw buffers into calls on the current pcihw::Machine and
 * turns the answers back into counts, handles and sentinel values. Each access loads the shared
 * machine pointer into a local and gives a neutral answer when it is null: nothing transferred, no
 * function, no slot. SetMachine must therefore have installed a machine before enumeration can
 * find anything. Separate from the model, a locked map keeps the number of requirement lists set
 * for a function, and it is emptied when the machine is taken away.
 */
#include "hw_link.h"

#include <atomic>
#include <map>
#include <mutex>
#include <span>

#include "pciapi/pci.h"
#include "pcihw/machine.h"

namespace pci::hw {
namespace {

// Read without a lock. Callers copy it to a local so that the null test and the use see the same
// pointer.
std::atomic<pcihw::Machine*> current_machine{nullptr};

// Guards requirement_lists alone, not the machine pointer.
std::mutex options_lock;
std::map<FunctionHandle, ULONG> requirement_lists;

pcihw::FunctionId IdOf(FunctionHandle function) { return pcihw::FunctionId{function}; }

// An unanswered access counts as 0 bytes whatever the model reports as transferred, which lets
// callers take 0 to mean that the function is out of reach.
ULONG Transferred(const pcihw::AccessResult& result) {
  return result.answered ? result.transferred : 0;
}

}  // namespace

void SetMachine(pcihw::Machine* machine) {
  // The exchange yields the old pointer in the same step, so a repeated SetMachine(nullptr) sees
  // null and skips the clearing.
  pcihw::Machine* previous = current_machine.exchange(machine);
  // The options belong to the machine's functions: they go when the machine does.
  if (machine == nullptr && previous != nullptr) {
    std::lock_guard guard(options_lock);
    requirement_lists.clear();
  }
}

pcihw::Machine* CurrentMachine() { return current_machine; }

FunctionHandle FunctionAt(UCHAR bus, UCHAR device, UCHAR function) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr) return kNoFunction;
  auto found = machine->locate(bus, device, function);
  return found ? static_cast<FunctionHandle>(*found) : kNoFunction;
}

// Asks the model once for both the identity and the bytes, rather than pairing FunctionAt with
// ReadFunction. The byte count is not reported; a result of kNoFunction means the buffer holds
// nothing useful.
FunctionHandle FunctionAtAndRead(UCHAR bus, UCHAR device, UCHAR function, PVOID buffer,
                                 ULONG offset, ULONG length) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr) return kNoFunction;
  auto found = machine->locate_and_read(bus, device, function, offset,
                                        std::span(static_cast<uint8_t*>(buffer), length));
  return found ? static_cast<FunctionHandle>(*found) : kNoFunction;
}

bool IsPresent(FunctionHandle function) {
  pcihw::Machine* machine = current_machine;
  return machine != nullptr && function != kNoFunction && machine->contains(IdOf(function));
}

ULONG ReadFunction(FunctionHandle function, PVOID buffer, ULONG offset, ULONG length) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr || function == kNoFunction) return 0;
  return Transferred(
      machine->read_function(IdOf(function), offset, std::span(static_cast<uint8_t*>(buffer), length)));
}

ULONG WriteFunction(FunctionHandle function, const void* buffer, ULONG offset, ULONG length) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr || function == kNoFunction) return 0;
  return Transferred(machine->write_function(
      IdOf(function), offset, std::span(static_cast<const uint8_t*>(buffer), length)));
}

ULONG ReadRouted(UCHAR bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  pcihw::Machine* machine = current_machine;
  auto* bytes = static_cast<uint8_t*>(buffer);
  if (machine == nullptr) {
    // The offset is tested first so that the subtraction cannot wrap. If the space is 256 bytes,
    // offset 0xF0 with length 0x20 leaves 16 bytes to fill with 0xFF.
    ULONG count = offset >= PCI_CONFIG_SPACE_LENGTH ? 0
                  : length < PCI_CONFIG_SPACE_LENGTH - offset ? length
                                                             : PCI_CONFIG_SPACE_LENGTH - offset;
    for (ULONG i = 0; i < count; ++i) bytes[i] = 0xFF;
    return count;
  }
  // Takes the count directly instead of through Transferred: on a routed read the all-ones of an
  // empty slot count as data.
  return machine
      ->read(bus, static_cast<uint8_t>(PciSlotDevice(slot)),
             static_cast<uint8_t>(PciSlotFunction(slot)), offset, std::span(bytes, length))
      .transferred;
}

ULONG WriteRouted(UCHAR bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr) return 0;
  return machine
      ->write(bus, static_cast<uint8_t>(PciSlotDevice(slot)),
              static_cast<uint8_t>(PciSlotFunction(slot)), offset,
              std::span(static_cast<const uint8_t*>(buffer), length))
      .transferred;
}

void SetPowerState(FunctionHandle function, DEVICE_POWER_STATE state) {
  pcihw::Machine* machine = current_machine;
  if (!IsPresent(function)) return;
  // A state other than D1, D2 or D3, PowerDeviceUnspecified included, is passed on as D0.
  pcihw::PowerState model = state == PowerDeviceD1   ? pcihw::PowerState::D1
                            : state == PowerDeviceD2 ? pcihw::PowerState::D2
                            : state == PowerDeviceD3 ? pcihw::PowerState::D3
                                                     : pcihw::PowerState::D0;
  machine->set_power_state(IdOf(function), model);
}

ULONG SlotNumber(FunctionHandle function) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr || function == kNoFunction) return 0xFFFFFFFF;
  return machine->slot_of(IdOf(function)).value_or(0xFFFFFFFF);
}

bool EjectSlot(ULONG slot) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr) return false;
  // The occupant is checked first so that true means a card was there to remove; an unknown slot
  // and an empty one both give false.
  auto info = machine->slot(slot);
  if (!info || !info->occupant) return false;
  machine->remove_card(slot);
  return true;
}

std::optional<FirmwareWindows> WindowsOf(FunctionHandle function) {
  pcihw::Machine* machine = current_machine;
  if (machine == nullptr || function == kNoFunction) return std::nullopt;
  auto info = machine->function(IdOf(function));
  if (!info || !info->windows) return std::nullopt;
  return FirmwareWindows{info->windows->io, info->windows->memory, info->windows->prefetch};
}

ULONG RequirementLists(FunctionHandle function) {
  std::lock_guard guard(options_lock);
  // Uses find because operator[] would insert an entry of 0 for a function nobody has set, where
  // the default has to be 1.
  auto found = requirement_lists.find(function);
  return found == requirement_lists.end() ? 1 : found->second;
}

void SetRequirementLists(FunctionHandle function, ULONG lists) {
  std::lock_guard guard(options_lock);
  requirement_lists[function] = lists;
}

}  // namespace pci::hw
