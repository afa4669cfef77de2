#include "routing.h"

namespace pcihw {

namespace {

// The first bridge on the segment, in device and function order, whose range covers the bus
// claims the cycle; with overlapping ranges the others never see it.
Function* claiming_bridge(const Segment& segment, uint8_t bus) {
  for (Function* bridge : segment.bridges()) {
    if (bridge->secondary_bus() <= bus && bus <= bridge->subordinate_bus()) return bridge;
  }
  return nullptr;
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

Segment* RouteCache::find(Segment& root, uint8_t root_bus, uint8_t bus) {
  routes_[bus] = route_bus(root, root_bus, bus);
  known_.set(bus);
  return routes_[bus];
}

}  // namespace pcihw
