// The events a scenario plays on the user-mode side: controls to the service through the
// service control manager and the operator's dismissal of a box.
#pragma once

#include <string>

#include "machine/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

// Each returns what the player has to say about the event ("" when nothing).
std::string PlayService(const scenario::ServiceEvent& event);
std::string PlayDismiss();

}  // namespace ferro::sim
