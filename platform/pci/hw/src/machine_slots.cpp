// Slots, cards inserted into them at run time, and the observers told of it.
#include <stdexcept>

#include "pcihw/machine.h"
#include "segment.h"

namespace pcihw {

namespace {

std::invalid_argument no_slot(uint32_t number) {
  return std::invalid_argument("no slot " + std::to_string(number));
}

}  // namespace

// Looks at the segment rather than the recorded card name, so a device put there by add_device
// occupies the slot too, with an empty name. Only function 0 makes the slot count as occupied.
std::optional<FunctionId> Machine::occupant(const SlotEntry& entry) const {
  const Device* device = segment_ref(entry.segment).device(entry.device);
  const Function* function0 = device ? device->function(0) : nullptr;
  if (!function0) return std::nullopt;
  return function0->id();
}

// A position holds one slot at most (add_slot refuses a second).
std::optional<uint32_t> Machine::slot_at(SegmentId segment, uint8_t device) const {
  for (const auto& [number, entry] : slots_) {
    if (entry.segment == segment && entry.device == device) return number;
  }
  return std::nullopt;
}

SlotInfo Machine::slot_info(uint32_t number, const SlotEntry& entry) const {
  return SlotInfo{number, entry.segment, entry.device, occupant(entry), entry.card};
}

void Machine::add_slot(uint32_t number, SegmentId segment, uint8_t device) {
  if (device > 31) throw std::invalid_argument("device number " + std::to_string(device) + " is above 31");
  std::lock_guard guard(lock_);
  // Called only for its exception when the segment is unknown.
  segment_ref(segment);
  if (slots_.contains(number)) throw std::invalid_argument("slot " + std::to_string(number) + " exists");
  for (const auto& [other, entry] : slots_) {
    if (entry.segment == segment && entry.device == device) {
      throw std::invalid_argument("slot " + std::to_string(other) + " is already at that position");
    }
  }
  // The position may already hold a device, which then shows as the slot's occupant.
  slots_[number] = SlotEntry{segment, device, {}};
}

std::vector<SlotInfo> Machine::slots() const {
  std::lock_guard guard(lock_);
  std::vector<SlotInfo> result;
  for (const auto& [number, entry] : slots_) result.push_back(slot_info(number, entry));
  return result;
}

std::optional<SlotInfo> Machine::slot(uint32_t number) const {
  std::lock_guard guard(lock_);
  const auto found = slots_.find(number);
  if (found == slots_.end()) return std::nullopt;
  return slot_info(number, found->second);
}

// Changes the machine under the lock and fills in the event there, then notifies once the lock is
// released. If the card is refused, the exception leaves before the name is recorded and no
// observer is called.
FunctionId Machine::insert_card(uint32_t number, const Card& card) {
  SlotEvent event{number, {}, 0, true, card.name};
  FunctionId function0{};
  {
    std::lock_guard guard(lock_);
    const auto found = slots_.find(number);
    if (found == slots_.end()) throw no_slot(number);
    SlotEntry& entry = found->second;
    try {
      function0 = place_device(segment_ref(entry.segment), entry.device, card.device);
    } catch (const std::invalid_argument& problem) {
      // Adds the slot and card to the message while keeping the exception type, so callers catch
      // the same one as from add_device.
      throw std::invalid_argument("slot " + std::to_string(number) + ": card " + card.name + ": " +
                                  problem.what());
    }
    entry.card = card.name;
    event.segment = entry.segment;
    event.device = entry.device;
  }
  notify(event);
  return function0;
}

void Machine::remove_card(uint32_t number) {
  SlotEvent event{number, {}, 0, false, {}};
  {
    std::lock_guard guard(lock_);
    const auto found = slots_.find(number);
    if (found == slots_.end()) throw no_slot(number);
    SlotEntry& entry = found->second;
    if (!occupant(entry)) throw std::invalid_argument("slot " + std::to_string(number) + " is empty");
    event.segment = entry.segment;
    event.device = entry.device;
    // Copied before it is cleared, since observers are told which card left.
    event.card = entry.card;
    entry.card.clear();
    // Destroys the device and whatever lies behind it, so ids handed out for those functions are
    // no longer known by the time observers run.
    take_device(segment_ref(entry.segment), entry.device);
  }
  notify(event);
}

// Observers have a lock of their own, so registering one does not wait for configuration cycles.
// Handles count upwards and are not reused after a removal.
int Machine::add_slot_observer(SlotObserver observer) {
  std::lock_guard guard(observer_lock_);
  const int handle = next_observer_++;
  observers_[handle] = std::move(observer);
  return handle;
}

// An unknown handle is ignored. A notification already under way works on its own copy, so the
// observer may still be called once after this returns.
void Machine::remove_slot_observer(int handle) {
  std::lock_guard guard(observer_lock_);
  observers_.erase(handle);
}

void Machine::notify(const SlotEvent& event) {
  // Observers may call back into the machine (the bus driver enumerates the bus again), so they
  // run with no lock held, on a copy of the list.
  std::map<int, SlotObserver> observers;
  {
    std::lock_guard guard(observer_lock_);
    observers = observers_;
  }
  // Runs in handle order, so observers are called in the order they were added.
  for (const auto& [handle, observer] : observers) observer(event);
}

}  // namespace pcihw
