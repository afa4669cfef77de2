// An event as one line of text, the way the timeline and the report's steps show it.
#pragma once

#include <string>

#include "scenario/model.h"

namespace ferro::sim {

// "boot", "insert", "device_power", ...
std::string EventName(const scenario::Event& event);
// "insert: {slot: 3, card: nic}", "notify: 0x83", "boot".
std::string EventText(const scenario::Event& event);

}  // namespace ferro::sim
