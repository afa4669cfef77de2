// What reports show: every function with where it answers now, the lspci dump, the write log.
#include "pcihw/lspci_dump.h"
#include "pcihw/machine.h"
#include "routing.h"
#include "segment.h"

namespace pcihw {

// Takes no lock, so the caller holds it. The bus stays empty while no cycle reaches the segment,
// and format_lspci_dump leaves such functions out.
FunctionInfo Machine::describe(const Function& function) const {
  FunctionInfo info;
  info.id = function.id();
  info.segment = function.segment()->id();
  info.bus = bus_number(*function.segment());
  info.device = function.device();
  info.function = function.number();
  info.slot = slot_at(info.segment, info.device);
  if (function.secondary()) info.secondary = function.secondary()->id();
  info.windows = function.windows();
  info.power = function.power();
  info.config = function.space().bytes();
  info.power_on = function.space().power_on();
  return info;
}

std::vector<FunctionInfo> Machine::functions() const {
  std::lock_guard guard(lock_);
  std::vector<FunctionInfo> result;
  // The lambda is passed to itself because it cannot name itself to recurse.
  auto walk = [&](auto& self, const Segment& segment) -> void {
    segment.for_each_device([&](uint8_t, const Device& device) {
      // Two passes keep a device's functions together: 0 and 1 are both listed before anything
      // behind function 0's secondary segment.
      device.for_each_function([&](Function& function) { result.push_back(describe(function)); });
      device.for_each_function([&](Function& function) {
        if (function.secondary()) self(self, *function.secondary());
      });
    });
  };
  walk(walk, *root_);
  return result;
}

std::optional<FunctionInfo> Machine::function(FunctionId id) const {
  std::lock_guard guard(lock_);
  const auto found = functions_.find(static_cast<uint32_t>(id));
  if (found == functions_.end()) return std::nullopt;
  return describe(*found->second);
}

// Empty for an unknown id as well as for a function outside any slot. Only the function's own
// position counts, so a device behind a bridge on a card does not report the card's slot.
std::optional<uint32_t> Machine::slot_of(FunctionId id) const {
  std::lock_guard guard(lock_);
  const auto found = functions_.find(static_cast<uint32_t>(id));
  if (found == functions_.end()) return std::nullopt;
  return slot_at(found->second->segment()->id(), found->second->device());
}

// Must not lock here: functions() does so itself, and the formatting then runs on its result
// without the lock.
std::string Machine::lspci_dump() const { return format_lspci_dump(functions()); }

std::vector<WriteRecord> Machine::write_log() const {
  std::lock_guard guard(lock_);
  return write_log_;
}

void Machine::clear_write_log() {
  std::lock_guard guard(lock_);
  write_log_.clear();
}

}  // namespace pcihw
