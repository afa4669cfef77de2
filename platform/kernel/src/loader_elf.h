// A module's own symbol table, read from its file: the routines of a driver are hidden (not
// exported), so the dynamic linker cannot name them, but the file's .symtab still does.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kernel::detail {

struct ElfRoutine {
  uint32_t value = 0;   // address relative to the module's load bias
  uint32_t size = 0;
  uint32_t symbol = 0;  // where its symbol's name begins in the file's names
};

class ElfSymbols {
 public:
  // The functions of a 32-bit ELF file; an unreadable or stripped file gives none.
  static ElfSymbols Read(const std::string& path);
  // The name of the function whose code covers `offset`, demangled and without its parameter
  // list ("HotpAddDevice"), or nullptr. Not for two threads at once (the loader asks under its
  // lock).
  const std::string* NameCovering(uint32_t offset) const;
  bool empty() const { return routines_.empty(); }

 private:
  std::vector<ElfRoutine> routines_;  // by value
  std::vector<char> names_;           // the symbol table's names, as the file has them
  // A routine's name is made when it is first asked for: a run names a handful of them.
  mutable std::map<uint32_t, std::string> named_;  // by symbol
};

}  // namespace kernel::detail
