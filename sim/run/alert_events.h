// The events that reach the hot-plug controller: the firmware's notify and the PnP requests a
// scenario sends to the alert device's stack.
#pragma once

#include <string>

#include "machine/machine.h"
#include "scenario/model.h"

namespace ferro::sim {

class AlertEvents {
 public:
  explicit AlertEvents(SimMachine& machine) : machine_(machine) {}
  // Each returns what the player has to say ("" when the event was played as asked).
  std::string Notify(const scenario::NotifyEvent& event);
  std::string AlertDevice(const scenario::AlertDeviceEvent& event);

 private:
  SimMachine& machine_;
  // A query-remove accepted and not cancelled: `remove` then sends the removal alone.
  bool remove_queried_ = false;
};

}  // namespace ferro::sim
