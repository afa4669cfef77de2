// How a configuration cycle for a bus number finds its segment: the host bridge delivers the
// root bus's cycles itself; any other goes down through the bridge whose Secondary and
// Subordinate Bus Numbers cover it, one level at a time, until a bridge's Secondary Bus Number
// is the one asked for.
#pragma once

#include <array>
#include <bitset>
#include <optional>

#include "segment.h"

namespace pcihw {

// The segment a cycle for `bus` is delivered on, or null when no bridge forwards it.
Segment* route_bus(Segment& root, uint8_t root_bus, uint8_t bus);

// The routes found so far, by bus number. A route stays what it was until a bridge's bus
// numbers change or a device comes or goes; whoever makes such a change forgets them all, and
// each bus is routed again at its next cycle.
class RouteCache {
 public:
  void forget() { known_.reset(); }
  // Every cycle asks, so a route already found is given here, without a call.
  Segment* route(Segment& root, uint8_t root_bus, uint8_t bus) {
    return known_[bus] ? routes_[bus] : find(root, root_bus, bus);
  }
  // The bus number a segment answers to now, when a cycle for that number reaches it.
  std::optional<uint8_t> bus_number(Segment& root, uint8_t root_bus, const Segment& segment) {
    const uint8_t number = segment.bridge() ? segment.bridge()->secondary_bus() : root_bus;
    if (route(root, root_bus, number) != &segment) return std::nullopt;
    return number;
  }

 private:
  // Routes a bus not routed since the last change, and remembers the route.
  Segment* find(Segment& root, uint8_t root_bus, uint8_t bus);

  std::array<Segment*, 256> routes_{};
  std::bitset<256> known_;
};

}  // namespace pcihw
