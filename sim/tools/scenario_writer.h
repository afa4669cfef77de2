// A found machine written as a scenario: the root bus's functions, each bridge with its bus
// numbers, windows and the functions behind it, with identifiers, Command and BARs.
#pragma once

#include <string>
#include <vector>

#include "tools/found_function.h"

namespace ferro::sim {

struct WrittenScenario {
  std::string text;                // YAML
  std::vector<std::string> notes;  // what could not be carried over, one line each
};

WrittenScenario WriteScenario(const FoundMachine& machine);

}  // namespace ferro::sim
