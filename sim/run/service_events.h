// The events a scenario plays on the user-mode side: controls to the service through the
// service control manager, the operator's dismissal of a box, failing a Win32 call.
#pragma once

#include <string>

#include "machine/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

// Each returns what the player has to say about the event ("" when nothing).
std::string PlayService(const scenario::ServiceEvent& event);
std::string PlayDismiss();
std::string FailWin32Call(const scenario::FailEvent& event);

}  // namespace ferro::sim
