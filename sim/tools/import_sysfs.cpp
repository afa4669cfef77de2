// Reading this machine's PCI functions from sysfs: each DDDD:BB:DD.F directory's `config`
// (the configuration space; 64 bytes only unless read as root) and `resource` (one line per
// resource, "start end flags", the BARs first: the sizes a dump cannot give).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/found_function.h"

namespace ferro::sim {
namespace {

namespace fs = std::filesystem;

bool ReadPosition(const std::string& name, FoundFunction& function) {
  unsigned domain, bus, device, number;
  char tail;
  // The fifth conversion is there to fail: 0000:00:1f.3 gives 4, while a name with anything after
  // the function digit gives 5 and is rejected.
  if (std::sscanf(name.c_str(), "%4x:%2x:%2x.%1u%c", &domain, &bus, &device, &number, &tail) != 4) {
    return false;
  }
  if (device > 0x1f || number > 7) return false;
  function.domain = domain;
  function.bus = bus;
  function.device = device;
  function.function = number;
  return true;
}

std::map<int, uint64_t> BarSizes(const fs::path& resource) {
  std::map<int, uint64_t> sizes;
  std::ifstream in(resource);
  std::string line;
  // The index advances even past a line that does not parse, so each size stays under its own BAR
  // number. A file that cannot be opened yields no lines and so an empty map.
  for (int index = 0; index < 6 && std::getline(in, line); ++index) {
    unsigned long long start = 0, end = 0, flags = 0;
    if (std::sscanf(line.c_str(), "%llx %llx %llx", &start, &end, &flags) != 3) continue;
    // The end is the last address inside the range, hence the + 1: 0xe0000000 to 0xe00fffff is
    // 0x100000 bytes. A line with 0 for both gets no entry.
    if (end > start || (end == start && end != 0)) sizes[index] = end - start + 1;
  }
  return sizes;
}

}  // namespace

std::optional<FoundMachine> ReadSysfsDevices(const std::string& directory, std::string& error) {
  FoundMachine machine;
  machine.source = directory;
  machine.sizes_known = true;
  std::error_code failure;
  fs::directory_iterator entries(directory, failure);
  if (failure) {
    error = directory + ": cannot be read: " + failure.message();
    return std::nullopt;
  }
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : entries) paths.push_back(entry.path());
  // Directory iteration has no defined order; sorting gives the same machine each time, in order
  // of position.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    FoundFunction function;
    // A name that is not a position is passed over, but a function whose config cannot be opened
    // or is too short fails the whole import.
    if (!ReadPosition(path.filename().string(), function)) continue;
    std::ifstream config(path / "config", std::ios::binary);
    if (!config) {
      error = (path / "config").string() + ": cannot be read";
      return std::nullopt;
    }
    function.config.assign(std::istreambuf_iterator<char>(config), std::istreambuf_iterator<char>());
    if (function.config.size() < 64) {
      error = (path / "config").string() + ": " + std::to_string(function.config.size()) +
              " bytes, fewer than a configuration header";
      return std::nullopt;
    }
    if (function.config.size() > 256) function.config.resize(256);
    function.bar_sizes = BarSizes(path / "resource");
    machine.functions.push_back(std::move(function));
  }
  return machine;
}

}  // namespace ferro::sim
