// One PCI function: its configuration space, its power state, the read fault it is set up
// with, and, for a bridge, the physical segment its secondary side leads to.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "pcihw/config_space.h"
#include "pcihw/spec.h"
#include "pcihw/types.h"

namespace pcihw {

class Segment;

class Function {
 public:
  Function(FunctionId id, const FunctionSpec& spec, bool multifunction);
  ~Function();
  Function(const Function&) = delete;
  Function& operator=(const Function&) = delete;

  FunctionId id() const { return id_; }
  uint8_t number() const { return number_; }
  const ConfigSpace& space() const { return space_; }

  // Where it sits: set when its device is placed on a segment.
  Segment* segment() const { return segment_; }
  uint8_t device() const { return device_; }
  void place(Segment* segment, uint8_t device) {
    segment_ = segment;
    device_ = device;
  }

  // A bridge's secondary side. The machine fixes which segment it is; the bus numbers it
  // answers to are whatever its registers hold at the time of a cycle.
  Segment* secondary() const { return secondary_.get(); }
  void attach_secondary(std::unique_ptr<Segment> segment);
  uint8_t secondary_bus() const { return space_.bytes()[reg::kSecondaryBus]; }
  uint8_t subordinate_bus() const { return space_.bytes()[reg::kSubordinateBus]; }
  const std::optional<BridgeWindows>& windows() const { return windows_; }

  // Cycles that reached the function. Reads honour the read fault: a failing function does
  // not claim the cycle.
  AccessResult read(uint32_t offset, std::span<uint8_t> out) {
    if (!fault_) return {space_.read(offset, out), true};
    return read_with_fault(offset, out);
  }
  uint32_t write(uint32_t offset, std::span<const uint8_t> in, uint8_t* stuck = nullptr) {
    return space_.write(offset, in, stuck);
  }
  // Whether a write of `length` bytes at `offset` can change where cycles go: it touches a
  // bridge's Secondary or Subordinate Bus Number.
  bool moves_routes(uint32_t offset, uint32_t length) const {
    return secondary_ && offset <= reg::kSubordinateBus && offset + length > reg::kSecondaryBus;
  }

  PowerState power() const { return power_; }
  void set_power(PowerState state);

  void set_read_fault(std::optional<ReadFault> fault) { fault_ = fault; }

 private:
  AccessResult read_with_fault(uint32_t offset, std::span<uint8_t> out);

  FunctionId id_;
  uint8_t number_;
  bool no_soft_reset_;
  ConfigSpace space_;
  std::optional<BridgeWindows> windows_;
  std::unique_ptr<Segment> secondary_;
  Segment* segment_ = nullptr;
  uint8_t device_ = 0;
  PowerState power_ = PowerState::D0;
  std::optional<ReadFault> fault_;
};

}  // namespace pcihw
