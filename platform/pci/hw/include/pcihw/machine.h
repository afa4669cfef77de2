// The PCI hierarchy of one machine: the root segment behind the host bridge, devices placed on
// segments, bridges whose bus-number registers route configuration cycles, slots into which
// cards are inserted and from which they are removed. Every member is safe to call from several
// threads; one lock covers the whole hierarchy. Slot observers are called without it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pcihw/spec.h"
#include "pcihw/types.h"

namespace pcihw {

class Function;
class RouteCache;
class Segment;

class Machine {
 public:
  explicit Machine(uint8_t root_bus = 0);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  uint8_t root_bus() const { return root_bus_; }
  SegmentId root_segment() const;

  // ---- Building -----------------------------------------------------------------------------
  // Places a device (and everything behind its bridges) at a free device number of a segment.
  // Returns function 0. Throws std::invalid_argument naming the problem (see find_problem).
  FunctionId add_device(SegmentId segment, uint8_t device, const DeviceSpec& spec);
  // Takes a device and everything behind it out; slots on the segments that go with it go too.
  void remove_device(SegmentId segment, uint8_t device);
  // The secondary segment of a bridge function.
  std::optional<SegmentId> secondary_segment(FunctionId bridge) const;
  // The bridge function whose secondary side a segment is; none for the root segment.
  std::optional<FunctionId> bridge_of(SegmentId segment) const;
  // The segment that a cycle for `bus` reaches with the bus numbers as they are now.
  std::optional<SegmentId> segment_for_bus(uint8_t bus) const;

  // ---- Configuration cycles -----------------------------------------------------------------
  // Any length at any offset, clipped at 256. A cycle that no bridge forwards, or that finds no
  // function, is unanswered: a read returns all-ones, a write changes nothing, and both report
  // the clipped length as transferred (the host bridge completes them). A function with a read
  // fault answers as the fault says.
  AccessResult read(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                    std::span<uint8_t> out);
  AccessResult write(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                     std::span<const uint8_t> in);
  // Conveniences for one register (width 1, 2 or 4). An unanswered read gives all-ones.
  uint32_t read_register(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                         uint32_t width);
  AccessResult write_register(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                              uint32_t width, uint32_t value);
  // The function that a cycle for this address reaches now (function 0 for the other numbers
  // of a device that answers on every function number).
  std::optional<FunctionId> locate(uint8_t bus, uint8_t device, uint8_t function) const;
  // The function a cycle for this address reaches now and, when one does, a read of it (a bus
  // scan reads something of every function it finds): the same as locate, then read_function.
  // Nothing is read, and `out` is left as it was, where no function answers.
  std::optional<FunctionId> locate_and_read(uint8_t bus, uint8_t device, uint8_t function,
                                            uint32_t offset, std::span<uint8_t> out);
  // A cycle to one known function at the address it answers to now, as if sent there: nothing
  // is transferred (and nothing logged) once it is gone or while no bridge routes to it.
  AccessResult read_function(FunctionId function, uint32_t offset, std::span<uint8_t> out);
  AccessResult write_function(FunctionId function, uint32_t offset, std::span<const uint8_t> in);
  // Whether the function is still in the machine.
  bool contains(FunctionId function) const;

  // ---- Power and faults ---------------------------------------------------------------------
  // From D3 to D0 the function comes back with Command, Latency Timer and Cache Line Size at
  // their power-on values, unless it was built with no_soft_reset.
  void set_power_state(FunctionId function, PowerState state);
  PowerState power_state(FunctionId function) const;
  void set_read_fault(FunctionId function, const ReadFault& fault);
  void clear_read_fault(FunctionId function);
  // Asked before every configuration cycle, under the machine's lock (so it must not call the
  // machine): the cycle's sequence number and whether an injected fault fails it, and for a
  // write who makes it, into `by` (the write log's; null for a read and a soft reset, whose
  // maker nothing keeps). None: every cycle as it comes.
  using CycleHook = CycleVerdict (*)(const CycleQuery& cycle, std::string* by);
  void set_cycle_hook(CycleHook hook);

  // ---- Slots and cards ----------------------------------------------------------------------
  // A slot is a numbered position (segment, device number). A device already at the position
  // occupies it (a card present at boot).
  void add_slot(uint32_t number, SegmentId segment, uint8_t device);
  std::vector<SlotInfo> slots() const;
  std::optional<SlotInfo> slot(uint32_t number) const;
  // Insert a card into an empty slot / remove what is in a slot. Throw std::invalid_argument
  // for an unknown slot, an occupied slot on insertion, an empty one on removal, a bad card.
  FunctionId insert_card(uint32_t slot, const Card& card);
  void remove_card(uint32_t slot);
  using SlotObserver = std::function<void(const SlotEvent&)>;
  int add_slot_observer(SlotObserver observer);
  void remove_slot_observer(int handle);

  // ---- Reports ------------------------------------------------------------------------------
  // Every function in the machine, depth first: each segment's devices in order, a bridge's
  // segment right after the bridge's device.
  std::vector<FunctionInfo> functions() const;
  std::optional<FunctionInfo> function(FunctionId id) const;
  // The number of the slot a function's device sits in: function(id)->slot, without the rest.
  std::optional<uint32_t> slot_of(FunctionId id) const;
  // The reachable functions as `lspci -xxx` prints them, ordered by bus, device, function.
  std::string lspci_dump() const;
  // Every configuration write so far, in order.
  std::vector<WriteRecord> write_log() const;
  void clear_write_log();

 private:
  struct SlotEntry {
    SegmentId segment;
    uint8_t device;
    std::string card;
  };

  Function* answering(uint8_t bus, uint8_t device, uint8_t function) const;
  // A function by its id with the bus number its segment has now; null when it is gone or its
  // segment is cut off.
  Function* known_function(FunctionId id, uint8_t& bus) const;
  Segment* route(uint8_t bus) const;
  std::optional<uint8_t> bus_number(const Segment& segment) const;
  AccessResult read_from(Function* target, uint8_t bus, uint8_t device, uint8_t function,
                         uint32_t offset, std::span<uint8_t> out);
  AccessResult write_to(Function* target, uint8_t bus, uint8_t device, uint8_t function,
                        uint32_t offset, std::span<const uint8_t> in);
  Function& function_ref(FunctionId id) const;
  Segment& segment_ref(SegmentId id) const;
  FunctionId place_device(Segment& segment, uint8_t device, const DeviceSpec& spec);
  FunctionId build_device(Segment& segment, uint8_t device, const DeviceSpec& spec);
  void take_device(Segment& segment, uint8_t device);
  void forget_segment(const Segment& segment);
  void forget_function(const Function& function);
  std::unique_ptr<Segment> make_segment(Function* bridge);
  FunctionInfo describe(const Function& function) const;
  CycleVerdict ask_cycle_hook(bool write, uint8_t bus, uint8_t device, uint8_t function,
                              uint32_t offset, std::size_t length, std::string* by) const;
  std::optional<FunctionId> occupant(const SlotEntry& entry) const;
  SlotInfo slot_info(uint32_t number, const SlotEntry& entry) const;
  std::optional<uint32_t> slot_at(SegmentId segment, uint8_t device) const;
  void notify(const SlotEvent& event);

  const uint8_t root_bus_;
  mutable std::mutex lock_;
  std::unique_ptr<Segment> root_;
  uint32_t next_function_id_ = 1;
  uint32_t next_segment_id_ = 0;
  std::unordered_map<uint32_t, Function*> functions_;
  // The function a cycle by identity reached last (a driver reads one function several times in
  // a row), forgotten when that function goes.
  mutable uint32_t last_id_ = 0;
  mutable Function* last_function_ = nullptr;
  // Routes by bus number, forgotten at each change that can move one (see routing.h).
  std::unique_ptr<RouteCache> routes_;
  std::map<uint32_t, Segment*> segments_;
  std::map<uint32_t, SlotEntry> slots_;
  std::vector<WriteRecord> write_log_;
  CycleHook cycle_hook_ = nullptr;  // set before the machine runs; read without the lock
  std::mutex observer_lock_;
  std::map<int, SlotObserver> observers_;
  int next_observer_ = 1;
};

}  // namespace pcihw
