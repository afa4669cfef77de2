#include "behind.h"

#include <map>
#include <string>

namespace ferro::scenario {
namespace {

struct FlatDevices {
  std::map<std::string, std::vector<Function>> by_bridge;  // name -> devices behind it, in order
  std::map<std::string, SourcePosition> named;             // each bridge name, where it is given
};

// A nested device (one in a bridge's own `devices`) is already behind its bridge.
void RefuseNestedBehind(Problems& problems, const std::vector<Function>& devices) {
  for (const Function& device : devices) {
    if (device.behind.given) {
      problems.Add(device.behind.where,
                   device.path + ".behind: already listed behind its bridge; only a device listed "
                                 "in machine.devices names the bridge it sits behind");
    }
    if (device.bridge) RefuseNestedBehind(problems, device.bridge->devices);
  }
}

// Gives every named bridge at or below `function` the flat devices behind it, then does the
// same for what sits behind it now.
void Attach(Problems& problems, Function& function, FlatDevices& flat) {
  if (function.bridge) {
    Bridge& bridge = *function.bridge;
    if (bridge.name.given) {
      const auto [earlier, fresh] = flat.named.emplace(bridge.name.value, bridge.name.where);
      if (!fresh) {
        problems.Add(bridge.name.where, function.path + ".bridge.name: \"" + bridge.name.value +
                                            "\" is already the name of the bridge at line " +
                                            std::to_string(earlier->second.line));
      } else if (auto behind = flat.by_bridge.find(bridge.name.value); behind != flat.by_bridge.end()) {
        for (Function& device : behind->second) bridge.devices.push_back(std::move(device));
        flat.by_bridge.erase(behind);
      }
    }
    for (Function& device : bridge.devices) Attach(problems, device, flat);
  }
  for (Function& other : function.functions) Attach(problems, other, flat);
}

}  // namespace

void PlaceBehindNamedBridges(Problems& problems, std::vector<Function>& devices) {
  FlatDevices flat;
  std::vector<Function> on_root;
  for (Function& device : devices) {
    if (device.bridge) RefuseNestedBehind(problems, device.bridge->devices);
    if (device.behind.given) {
      flat.by_bridge[device.behind.value].push_back(std::move(device));
    } else {
      on_root.push_back(std::move(device));
    }
  }
  devices = std::move(on_root);
  for (Function& device : devices) Attach(problems, device, flat);
  // What is left names no bridge, or only bridges that are themselves behind something unknown.
  for (const auto& [name, left] : flat.by_bridge) {
    for (const Function& device : left) {
      problems.Add(device.behind.where, device.path + ".behind: \"" + name +
                                            "\" is not the name of a bridge reached from the root bus");
    }
  }
}

}  // namespace ferro::scenario
