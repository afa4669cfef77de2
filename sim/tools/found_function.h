// A PCI function as an import finds it on a real machine: where it sits, its configuration
// space, and the BAR sizes when the source knows them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferro::sim {

struct FoundFunction {
  unsigned domain = 0;
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
  std::vector<uint8_t> config;        // at least the 64-byte header
  std::map<int, uint64_t> bar_sizes;  // by BAR register index, where the source gives them
};

struct FoundMachine {
  std::string source;  // what was read, for the scenario's name and comments
  std::vector<FoundFunction> functions;
  bool sizes_known = false;  // whether BAR sizes came with the functions
};

// An `lspci -xxx` dump (-x, -xxx or -xxxx; with -v or -vv the BAR sizes are taken from its
// "[size=...]"). Gives nothing, with `error` naming the line, when it is not a dump.
std::optional<FoundMachine> ReadLspciDump(const std::string& text, const std::string& name,
                                          std::string& error);

// A sysfs PCI device directory (/sys/bus/pci/devices): each function's config and resource
// files. An empty machine when the directory has no devices (a container).
std::optional<FoundMachine> ReadSysfsDevices(const std::string& directory, std::string& error);

}  // namespace ferro::sim
