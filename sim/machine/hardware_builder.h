// Turns the scenario's machine and cards into the PCI hardware model.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pcihw/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

// Builds the devices (with everything behind their bridges) and the slots of `machine` into
// `hardware`. Throws std::invalid_argument when the model refuses a placement, with the
// scenario position in the message.
void BuildHardware(const scenario::Scenario& scenario, pcihw::Machine& hardware);

// The hardware form of a named card.
pcihw::Card CardFromScenario(const std::string& name, const scenario::Function& function);

// A bridge that asks the bus driver for more than one alternative requirement list.
struct RequirementListsOption {
  pcihw::FunctionId bridge{};
  uint32_t lists = 1;
};
// Those among the functions present at boot, once BuildHardware has placed them.
std::vector<RequirementListsOption> BootRequirementListOptions(const scenario::Scenario& scenario,
                                                               const pcihw::Machine& hardware);
// Those of a card just placed at `device` of `segment` (its bridges and any behind them).
std::vector<RequirementListsOption> CardRequirementListOptions(const scenario::Function& card,
                                                               const pcihw::Machine& hardware,
                                                               pcihw::SegmentId segment,
                                                               uint8_t device);

}  // namespace ferro::sim
