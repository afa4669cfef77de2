/*
 * Finds the running program through /proc/self/exe, tries the installed and then the built layout
 * relative to it, and gives the loader the first directory that exists. Any failure leaves the
 * loader's setting alone.
 */
#include "cli/module_location.h"

#include <filesystem>
#include <system_error>

#include "kernel/loader.h"

namespace ferro::sim {

std::optional<std::string> ModulesBeside(const std::string& executable) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(executable).parent_path();
  for (const char* relative : {"../lib/ferro/modules", "../modules"}) {
    std::error_code error;
    // weakly_canonical also accepts a path that does not exist, so is_directory decides.
    const fs::path candidate = fs::weakly_canonical(bin / relative, error);
    if (!error && fs::is_directory(candidate, error)) return candidate.string();
  }
  return std::nullopt;
}

void UseModulesBesideThisProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  if (auto directory = ModulesBeside(self.string())) kernel::SetModuleDirectory(*directory);
}

}  // namespace ferro::sim
