/*
 * Gives a function its faulty reads and its soft reset, and lets a device choose which function
 * claims a cycle. A read comes here only while a fault is set; the fault counts itself down and
 * disappears after its last read.
 */
#include "function.h"

#include <algorithm>

#include "pcihw/header_layout.h"
#include "segment.h"

namespace pcihw {

Function::Function(FunctionId id, const FunctionSpec& spec, bool multifunction)
    : id_(id),
      number_(spec.number),
      no_soft_reset_(spec.no_soft_reset),
      space_(build_config_space(spec, multifunction)) {
  if (is_bridge_header(spec)) {
    windows_ = spec.bridge ? spec.bridge->windows : BridgeWindows{};
  }
}

Function::~Function() = default;

void Function::attach_secondary(std::unique_ptr<Segment> segment) { secondary_ = std::move(segment); }

AccessResult Function::read_with_fault(uint32_t offset, std::span<uint8_t> out) {
  // A copy, because the reset below may empty the member while the kind and byte limit are still
  // needed for this read.
  const ReadFault fault = *fault_;
  if (fault.reads) {
    if (*fault.reads <= 1) {
      fault_.reset();
    } else {
      fault_->reads = *fault.reads - 1;
    }
  }
  const uint32_t asked = ConfigSpace::clipped_length(offset, out.size());
  if (fault.kind == ReadFaultKind::fail) {
    std::fill_n(out.begin(), asked, uint8_t{0xFF});
    return {0, false};
  }
  // A short read must stay short. Asked for 4 bytes, it returns 2 by default and 3 when the limit
  // is 9; asked for 1, it returns none yet still counts as answered.
  const uint32_t most = asked == 0 ? 0 : asked - 1;
  const uint32_t count = std::min(fault.short_bytes.value_or(asked / 2), most);
  return {space_.read(offset, out.first(count)), true};
}

void Function::set_power(PowerState state) {
  // Leaving D3hot is a soft reset unless the function says otherwise: the registers a driver
  // programs come back at their power-on values.
  if (power_ == PowerState::D3 && state == PowerState::D0 && !no_soft_reset_) {
    space_.restore_power_on(reg::kCommand, 2);
    space_.restore_power_on(reg::kCacheLineSize, 1);
    space_.restore_power_on(reg::kLatencyTimer, 1);
  }
  power_ = state;
}

void Device::add(std::unique_ptr<Function> function) {
  const uint8_t number = function->number();
  functions_[number] = std::move(function);
}

Function* Device::answering(uint8_t number) const {
  if (Function* own = function(number)) return own;
  // Numbers above 7 get null even here, and so does any unused number on a device that decodes the
  // function number.
  return every_function_ && number < 8 ? functions_[0].get() : nullptr;
}

}  // namespace pcihw
