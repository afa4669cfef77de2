// Scenarios of a chosen size, for measuring how the simulator's cost grows with the machine and
// the timeline. Each family grows one dimension and keeps the rest fixed; every scenario it
// writes is valid for `ferrosim check` and plays to the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferro::bench {

struct Family {
  std::string_view name;
  std::string_view unit;     // what one step of the size adds
  int smallest;              // sizes the family takes: smallest..largest
  int largest;
  std::string (*write)(int size);
};

// chain        bridges in one chain below the root bus, an adapter at its end (bus per bridge;
//              160 at most, the deepest nesting the scenario parser takes), each bridge a flow
//              mapping on a line of its own nested in its parent's devices
// deep         the same chain written flat, each bridge naming the one it sits behind (255 at
//              most, every bus number)
// indented     the same chain nested in block style: its text grows with the square of the
//              chain's length, and so does the YAML parse
// chains       chains of eight bridges side by side on the root bus
// slots        slots on one hot-plug bridge, a card inserted into each
// cycles       insert/remove cycles of one card in one slot
// nested       bridges nested behind each other on a hot-added card
// side         bridges side by side behind a hot-added card's bridge, an adapter behind each
//              (the filter does not count nested bridges' windows, so all but the first stay
//              without resources: the cost is what is measured)
const std::vector<Family>& Families();
const Family* FindFamily(std::string_view name);

// The scenario text, or nothing when the size is outside the family's range.
std::optional<std::string> WriteScenario(std::string_view family, int size);

}  // namespace ferro::bench
