#include "routing.h"

namespace pcihw {

namespace {

// The first bridge on the segment, in device and function order, whose range covers the bus
// claims the cycle; with overlapping ranges the others never see it.
Function* claiming_bridge(const Segment& segment, uint8_t bus) {
  Function* claimant = nullptr;
  segment.for_each_device([&](uint8_t, const Device& device) {
    device.for_each_function([&](Function& function) {
      if (claimant || !function.secondary()) return;
      if (function.secondary_bus() <= bus && bus <= function.subordinate_bus()) claimant = &function;
    });
  });
  return claimant;
}

}  // namespace

Segment* route_bus(Segment& root, uint8_t root_bus, uint8_t bus) {
  if (bus == root_bus) return &root;
  Segment* segment = &root;
  while (Function* bridge = claiming_bridge(*segment, bus)) {
    segment = bridge->secondary();
    if (bridge->secondary_bus() == bus) return segment;
  }
  return nullptr;
}

std::optional<uint8_t> bus_number_of(Segment& root, uint8_t root_bus, const Segment& segment) {
  const uint8_t number = segment.bridge() ? segment.bridge()->secondary_bus() : root_bus;
  if (route_bus(root, root_bus, number) != &segment) return std::nullopt;
  return number;
}

}  // namespace pcihw
