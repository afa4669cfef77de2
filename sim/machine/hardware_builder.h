// Turns the scenario's machine and cards into the PCI hardware model.
#pragma once

#include <map>
#include <string>

#include "pcihw/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

// Builds the devices (with everything behind their bridges) and the slots of `machine` into
// `hardware`. Throws std::invalid_argument when the model refuses a placement, with the
// scenario position in the message.
void BuildHardware(const scenario::Scenario& scenario, pcihw::Machine& hardware);

// The hardware form of a named card.
pcihw::Card CardFromScenario(const std::string& name, const scenario::Function& function);

}  // namespace ferro::sim
