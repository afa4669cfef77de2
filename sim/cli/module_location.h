// Where ferrosim finds the deliverables' modules: beside itself, so that an installed or a
// built ferrosim can be moved with its modules and still run.
#pragma once

#include <optional>
#include <string>

namespace ferro::sim {

// The module directory relative to the executable at `executable`: `../lib/ferro/modules` as
// installed, `../modules` in the build tree. Nothing when neither exists.
std::optional<std::string> ModulesBeside(const std::string& executable);

// Points the loader at the modules beside the running ferrosim; leaves the built-in directory
// when there are none there.
void UseModulesBesideThisProgram();

}  // namespace ferro::sim
