// A module's own symbol table, read from its file: the routines of a driver are hidden (not
// exported), so the dynamic linker cannot name them, but the file's .symtab still does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kernel::detail {

struct ElfRoutine {
  uint32_t value = 0;  // address relative to the module's load bias
  uint32_t size = 0;
  // The symbol as the file has it until Covering first finds the routine; from then on
  // demangled, without its parameter list ("HotpAddDevice").
  std::string name;
  bool named = false;
};

class ElfSymbols {
 public:
  // The functions of a 32-bit ELF file; an unreadable or stripped file gives none.
  static ElfSymbols Read(const std::string& path);
  // The function whose code covers `offset`, or nullptr; its name demangled. Not for two
  // threads at once (the loader asks under its lock).
  const ElfRoutine* Covering(uint32_t offset) const;
  bool empty() const { return routines_.empty(); }

 private:
  mutable std::vector<ElfRoutine> routines_;  // by value; names demangled as they are asked for
};

}  // namespace kernel::detail
