/*
 * Models a PCI hierarchy whose segments own devices and whose devices own functions, with maps
 * that find segments and functions by id through plain pointers. A configuration cycle is first
 * resolved to a target, by bus address through the route cache or by function id, then read_from
 * or write_to asks the cycle hook what becomes of it and carries it out. Writes are logged whether
 * answered or not. Cached routes must be forgotten whenever devices or bus numbers change. Helpers
 * such as read_from, write_to and place_device take no lock and count on their caller holding
 * lock_.
 */
#include "pcihw/machine.h"

#include <algorithm>
#include <stdexcept>

#include "pcihw/header_layout.h"
#include "routing.h"
#include "segment.h"

namespace pcihw {

// The root segment is made once the maps it is registered in exist.
Machine::Machine(uint8_t root_bus) : root_bus_(root_bus), routes_(std::make_unique<RouteCache>()) {
  // A null bridge marks the root segment, which answers to root_bus_ rather than to a bridge's
  // register.
  root_ = make_segment(nullptr);
}

Machine::~Machine() = default;

SegmentId Machine::root_segment() const { return root_->id(); }

// The caller gets ownership while the map keeps a plain pointer, so the entry has to be erased
// before the segment is destroyed; forget_segment does that.
std::unique_ptr<Segment> Machine::make_segment(Function* bridge) {
  auto segment = std::make_unique<Segment>(SegmentId{next_segment_id_++}, bridge);
  segments_[static_cast<uint32_t>(segment->id())] = segment.get();
  return segment;
}

// Throws for an unknown id, where known_function returns null: changing or querying a function
// that is gone is a caller's error, while a cycle to it merely goes unanswered.
Function& Machine::function_ref(FunctionId id) const {
  const auto found = functions_.find(static_cast<uint32_t>(id));
  if (found == functions_.end()) {
    throw std::invalid_argument("no function " + std::to_string(static_cast<uint32_t>(id)));
  }
  return *found->second;
}

Segment& Machine::segment_ref(SegmentId id) const {
  const auto found = segments_.find(static_cast<uint32_t>(id));
  if (found == segments_.end()) {
    throw std::invalid_argument("no segment " + std::to_string(static_cast<uint32_t>(id)));
  }
  return *found->second;
}

// ---- Building ---------------------------------------------------------------------------------

FunctionId Machine::build_device(Segment& segment, uint8_t number, const DeviceSpec& spec) {
  // One flag for the whole device, handed to each of its functions: two specs set it, and so does
  // a single spec that asks for it.
  const bool multifunction =
      spec.functions.size() > 1 ||
      std::any_of(spec.functions.begin(), spec.functions.end(),
                  [](const FunctionSpec& function) { return function.multifunction; });
  auto device = std::make_unique<Device>(spec.answers_on_every_function);
  // Keeps its zero value when no spec has number 0.
  FunctionId function0{};
  for (const FunctionSpec& function_spec : spec.functions) {
    auto function = std::make_unique<Function>(FunctionId{next_function_id_++}, function_spec,
                                               multifunction);
    function->place(&segment, number);
    functions_[static_cast<uint32_t>(function->id())] = function.get();
    if (function->windows()) {
      // A function with windows gets a secondary segment even when its spec lists nothing behind
      // it, so devices can be added there later.
      auto secondary = make_segment(function.get());
      if (function_spec.bridge) {
        for (const DeviceAt& behind : function_spec.bridge->devices) {
          // The recursion skips place_device, so its checks run once, on the outermost spec.
          build_device(*secondary, behind.device, behind.spec);
        }
      }
      function->attach_secondary(std::move(secondary));
    }
    if (function_spec.number == 0) function0 = function->id();
    device->add(std::move(function));
  }
  // Placing comes last because the segment lists its bridges by looking for attached secondaries;
  // a secondary attached after this would not be found by routing until the list was rebuilt.
  segment.place(number, std::move(device));
  // The cache also remembers buses that led nowhere, so a new bridge could stay unseen without
  // this.
  routes_->forget();
  return function0;
}

// All checks come before anything is created, so a refusal leaves the segment and the maps as they
// were.
FunctionId Machine::place_device(Segment& segment, uint8_t number, const DeviceSpec& spec) {
  if (number > 31) throw std::invalid_argument("device number " + std::to_string(number) + " is above 31");
  if (auto problem = find_problem(spec)) throw std::invalid_argument(*problem);
  if (segment.device(number)) {
    throw std::invalid_argument("device " + std::to_string(number) + " is already present");
  }
  return build_device(segment, number, spec);
}

FunctionId Machine::add_device(SegmentId segment, uint8_t number, const DeviceSpec& spec) {
  std::lock_guard guard(lock_);
  return place_device(segment_ref(segment), number, spec);
}

// Clears the indexes for a function about to be destroyed, going down through its secondary
// segment first. The remembered last function is dropped too, or known_function could hand out a
// pointer to a destroyed object.
void Machine::forget_function(const Function& function) {
  if (function.secondary()) forget_segment(*function.secondary());
  functions_.erase(static_cast<uint32_t>(function.id()));
  if (last_id_ == static_cast<uint32_t>(function.id())) {
    last_id_ = 0;
    last_function_ = nullptr;
  }
}

void Machine::forget_segment(const Segment& segment) {
  segment.for_each_device([&](uint8_t, const Device& device) {
    device.for_each_function([&](Function& function) { forget_function(function); });
  });
  // Slots on a vanishing segment go with it, since occupant would otherwise look up a segment that
  // no longer exists.
  std::erase_if(slots_, [&](const auto& entry) { return entry.second.segment == segment.id(); });
  segments_.erase(static_cast<uint32_t>(segment.id()));
}

// Detaches the device first and keeps it alive in a local until the maps no longer point into it;
// it is destroyed on return. A slot at this position stays and can take another card, while slots
// on segments behind the device are erased.
void Machine::take_device(Segment& segment, uint8_t number) {
  if (!segment.device(number)) {
    throw std::invalid_argument("no device " + std::to_string(number) + " on the segment");
  }
  std::unique_ptr<Device> device = segment.take(number);
  routes_->forget();
  device->for_each_function([&](Function& function) { forget_function(function); });
}

void Machine::remove_device(SegmentId segment, uint8_t number) {
  std::lock_guard guard(lock_);
  take_device(segment_ref(segment), number);
}

std::optional<SegmentId> Machine::secondary_segment(FunctionId bridge) const {
  std::lock_guard guard(lock_);
  const Segment* secondary = function_ref(bridge).secondary();
  if (!secondary) return std::nullopt;
  return secondary->id();
}

std::optional<FunctionId> Machine::bridge_of(SegmentId segment) const {
  std::lock_guard guard(lock_);
  const Function* bridge = segment_ref(segment).bridge();
  if (!bridge) return std::nullopt;
  return bridge->id();
}

std::optional<SegmentId> Machine::segment_for_bus(uint8_t bus) const {
  std::lock_guard guard(lock_);
  const Segment* segment = route(bus);
  if (!segment) return std::nullopt;
  return segment->id();
}

// ---- Configuration cycles ---------------------------------------------------------------------

Segment* Machine::route(uint8_t bus) const { return routes_->route(*root_, root_bus_, bus); }

// Empty when cycles for the segment's number end up elsewhere. With root bus 0, a bridge whose
// secondary bus number is still 0 gives its segment none, because bus 0 routes to the root.
std::optional<uint8_t> Machine::bus_number(const Segment& segment) const {
  return routes_->bus_number(*root_, root_bus_, segment);
}

// Out-of-range numbers find nothing rather than wrapping round. The function returned may have a
// different number from the one asked for, on a device that does not decode function numbers.
Function* Machine::answering(uint8_t bus, uint8_t device, uint8_t function) const {
  if (device > 31 || function > 7) return nullptr;
  const Segment* segment = route(bus);
  const Device* found = segment ? segment->device(device) : nullptr;
  return found ? found->answering(function) : nullptr;
}

// Every cycle asks: inlined into the two that do.
inline CycleVerdict Machine::ask_cycle_hook(bool write, uint8_t bus, uint8_t device, uint8_t function,
                                            uint32_t offset, std::size_t length,
                                            std::string* by) const {
  // During reads and writes the hook runs with lock_ held.
  if (!cycle_hook_) return {};
  CycleQuery query;
  query.write = write;
  query.bus = bus;
  query.device = device;
  query.function = function;
  query.offset = offset;
  // The hook is told the clipped length, the same count read_from and write_to work with.
  query.length = ConfigSpace::clipped_length(offset, length);
  return cycle_hook_(query, by);
}

AccessResult Machine::read(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                           std::span<uint8_t> out) {
  // Held over both the routing and the access, so the target cannot be removed between them.
  std::lock_guard guard(lock_);
  return read_from(answering(bus, device, function), bus, device, function, offset, out);
}

// A read as the cycle hook lets it through: unanswered when it fails (all-ones, nothing
// transferred), fewer bytes than asked when it comes back short (the rest of `out` stays).
AccessResult Machine::read_from(Function* target, uint8_t bus, uint8_t device, uint8_t function,
                                uint32_t offset, std::span<uint8_t> out) {
  const CycleVerdict verdict =
      ask_cycle_hook(false, bus, device, function, offset, out.size(), nullptr);
  const uint32_t count = ConfigSpace::clipped_length(offset, out.size());
  // The two unanswered cases differ in the count. Four bytes read inside the space of an absent
  // function report 4 transferred, as all-ones; a failed read of a present one gives the same
  // bytes but reports 0.
  if (!target || verdict.fail) {
    std::fill_n(out.begin(), count, uint8_t{0xFF});
    return {target ? 0 : count, false};
  }
  if (verdict.short_bytes) {
    // A short read is kept at least one byte below the clipped count: for a count of 4, a verdict
    // of 9 gives 3 and a verdict of 2 gives 2. A count of 0 stays 0, avoiding wraparound in the
    // subtraction.
    const uint32_t most = count == 0 ? 0 : count - 1;
    return target->read(offset, out.first(std::min(*verdict.short_bytes, most)));
  }
  return target->read(offset, out);
}

AccessResult Machine::write(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                            std::span<const uint8_t> in) {
  std::lock_guard guard(lock_);
  return write_to(answering(bus, device, function), bus, device, function, offset, in);
}

// The write as the log keeps it: the bytes carried and, when a function answered, the bytes
// that stuck, as the space computed them; who made it and whether a fault changed it, as the
// cycle hook says. A failed write reaches nothing; a short one carries fewer bytes.
AccessResult Machine::write_to(Function* target, uint8_t bus, uint8_t device, uint8_t function,
                               uint32_t offset, std::span<const uint8_t> in) {
  // Appended before the hook is asked, because the hook fills in `by` directly. The reference
  // points into the log, so nothing else may be appended until this method is done with it.
  WriteRecord& record = write_log_.emplace_back();
  const CycleVerdict verdict =
      ask_cycle_hook(true, bus, device, function, offset, in.size(), &record.by);
  uint32_t count = ConfigSpace::clipped_length(offset, in.size());
  if (verdict.short_bytes) count = std::min(*verdict.short_bytes, count == 0 ? 0 : count - 1);
  // Dropping the target is what keeps a failed write from reaching the function. The record still
  // shows the bytes that were sent, with `answered` left unset.
  if (verdict.fail) target = nullptr;
  record.bus = bus;
  record.device = device;
  record.function = function;
  record.offset = offset;
  record.written = in.first(count);
  record.sequence = verdict.sequence;
  record.injected = verdict.fail || verdict.short_bytes.has_value();
  if (target) {
    record.answered = true;
    // Sized first because the space writes the resulting bytes straight into this buffer.
    record.stuck.resize_for_overwrite(count);
    target->write(offset, in.first(count), record.stuck.data());
    // Checked after the write, so the next cycle is routed by the bus numbers now in the
    // registers.
    if (target->moves_routes(offset, count)) routes_->forget();
  }
  return {verdict.fail ? 0 : count, target != nullptr};
}

// Every cycle by identity comes here: inlined into the two that make one.
inline Function* Machine::known_function(FunctionId id, uint8_t& bus) const {
  // Remembers the last function found, so a run of cycles to one function does the map lookup
  // once. The bus is still worked out each time, since a bridge may have been renumbered in
  // between.
  if (static_cast<uint32_t>(id) != last_id_) {
    const auto found = functions_.find(static_cast<uint32_t>(id));
    if (found == functions_.end()) return nullptr;
    last_id_ = found->first;
    last_function_ = found->second;
  }
  // Every cycle to a known function comes here: the route is read in place (routing.h).
  const std::optional<uint8_t> number =
      routes_->bus_number(*root_, root_bus_, *last_function_->segment());
  // The function exists, but no cycle can reach its segment at present.
  if (!number) return nullptr;
  bus = *number;
  return last_function_;
}

AccessResult Machine::read_function(FunctionId id, uint32_t offset, std::span<uint8_t> out) {
  std::lock_guard guard(lock_);
  uint8_t bus = 0;
  Function* target = known_function(id, bus);
  // An unknown or unreachable function ends here: the hook is not asked and `out` is left
  // untouched, unlike a read by address, which fills it with all-ones.
  if (target == nullptr) return {};
  return read_from(target, bus, target->device(), target->number(), offset, out);
}

AccessResult Machine::write_function(FunctionId id, uint32_t offset, std::span<const uint8_t> in) {
  std::lock_guard guard(lock_);
  uint8_t bus = 0;
  Function* target = known_function(id, bus);
  // Nothing is logged in this case, whereas a write by address to an absent function leaves a
  // record.
  if (target == nullptr) return {};
  return write_to(target, bus, target->device(), target->number(), offset, in);
}

bool Machine::contains(FunctionId id) const {
  std::lock_guard guard(lock_);
  return functions_.contains(static_cast<uint32_t>(id));
}

void Machine::set_cycle_hook(CycleHook hook) { cycle_hook_ = hook; }

uint32_t Machine::read_register(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                                uint32_t width) {
  // Starts as all-ones so that bytes a short read does not deliver read as 0xFF. Only `width`
  // bytes are assembled, lowest first: an unanswered read of width 2 returns 0x0000FFFF. Widths
  // above 4 are treated as 4.
  uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  read(bus, device, function, offset, std::span(bytes, std::min<uint32_t>(width, 4)));
  uint32_t value = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(width, 4); ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

AccessResult Machine::write_register(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                                     uint32_t width, uint32_t value) {
  uint8_t bytes[4];
  // Lowest byte first, as the registers are laid out: 0x1234 with width 2 is sent as 34 12.
  for (uint32_t i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(bus, device, function, offset, std::span(bytes, std::min<uint32_t>(width, 4)));
}

std::optional<FunctionId> Machine::locate(uint8_t bus, uint8_t device, uint8_t function) const {
  std::lock_guard guard(lock_);
  const Function* target = answering(bus, device, function);
  if (!target) return std::nullopt;
  return target->id();
}

// Finds and reads under one lock, so the id and the bytes belong to the same function. The read is
// made under the target's own numbers, which on a device that does not decode function numbers
// means function 0. The read's result is not returned: after a failed read the id still comes
// back, with all-ones in `out`.
std::optional<FunctionId> Machine::locate_and_read(uint8_t bus, uint8_t device, uint8_t function,
                                                   uint32_t offset, std::span<uint8_t> out) {
  std::lock_guard guard(lock_);
  Function* target = answering(bus, device, function);
  if (!target) return std::nullopt;
  read_from(target, bus, target->device(), target->number(), offset, out);
  return target->id();
}

// ---- Power and faults -------------------------------------------------------------------------

void Machine::set_power_state(FunctionId function, PowerState state) {
  CycleQuery reset;
  reset.write = true;
  reset.reset = true;
  // Asked before the lock is taken, and only for a sequence number; the rest of the verdict is not
  // used, so a hook cannot fail or shorten a reset.
  const uint64_t sequence = cycle_hook_ ? cycle_hook_(reset, nullptr).sequence : 0;
  std::lock_guard guard(lock_);
  Function& target = function_ref(function);
  // This has to be a copy, because set_power may change the space in place and the comparison
  // below needs the old bytes.
  const ConfigBytes before = target.space().bytes();
  target.set_power(state);
  // What a soft reset put back goes into the write log as the registers it changed.
  const std::optional<uint8_t> bus = bus_number(*target.segment());
  // The power state has changed by now; only the log records are left out, as they need a bus
  // number.
  if (!bus) return;
  const ConfigBytes& after = target.space().bytes();
  for (const auto& [offset, width] : {std::pair<uint32_t, uint32_t>{reg::kCommand, 2},
                                      {reg::kCacheLineSize, 1},
                                      {reg::kLatencyTimer, 1}}) {
    // Only registers that differ are logged. A Command register going from 0x0007 to 0 gives one
    // record with the bytes 00 00; if nothing changed, no record is made.
    if (std::equal(before.begin() + offset, before.begin() + offset + width, after.begin() + offset)) {
      continue;
    }
    const WriteBytes restored{std::span<const uint8_t>(after).subspan(offset, width)};
    WriteRecord& record = write_log_.emplace_back();
    record.bus = *bus;
    record.device = target.device();
    record.function = target.number();
    record.offset = offset;
    record.written = restored;
    record.stuck = restored;
    record.answered = true;
    record.reset = true;
    record.sequence = sequence;
  }
}

PowerState Machine::power_state(FunctionId function) const {
  std::lock_guard guard(lock_);
  return function_ref(function).power();
}

void Machine::set_read_fault(FunctionId function, const ReadFault& fault) {
  std::lock_guard guard(lock_);
  function_ref(function).set_read_fault(fault);
}

void Machine::clear_read_fault(FunctionId function) {
  std::lock_guard guard(lock_);
  function_ref(function).set_read_fault(std::nullopt);
}

}  // namespace pcihw
