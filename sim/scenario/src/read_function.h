// Reading PCI functions: the entries of `devices`, of a device's `functions` and of `cards`.
#pragma once

#include <vector>

#include "problems.h"
#include "scenario/model.h"
#include "yaml_read.h"

namespace ferro::scenario {

enum class FunctionRole {
  OnBus,          // in `devices`: at "DD.F", may carry a slot number and other functions
  OtherFunction,  // in `functions`: at "F" only
  Card,           // in `cards`: no position until inserted, then function 0 of the slot
};

Function ReadFunction(Problems& problems, const Value& value, FunctionRole role);
std::vector<Function> ReadDevices(Problems& problems, const Value& value);

}  // namespace ferro::scenario
