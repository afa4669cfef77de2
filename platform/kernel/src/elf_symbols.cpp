// Reads the function symbols of a module's 32-bit ELF file (.symtab with its .strtab).
#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "loader_elf.h"

namespace kernel::detail {
namespace {

template <typename T>
bool ReadAt(const std::vector<char>& file, std::size_t offset, T& value) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return true;
}

// "(anonymous namespace)::HotpAddDevice(_DRIVER_OBJECT*, _DEVICE_OBJECT*)" -> "HotpAddDevice";
// C names stand as they are.
std::string RoutineName(const char* symbol) {
  std::string name = symbol;
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  // A driver's file-local routines sit in an unnamed namespace, which names nothing.
  const std::string unnamed = "(anonymous namespace)::";
  for (std::size_t at; (at = name.find(unnamed)) != std::string::npos;) name.erase(at, unnamed.size());
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (name[i] == '(' && depth == 0 && i != 0) return name.substr(0, i);
  }
  return name;
}

}  // namespace

ElfSymbols ElfSymbols::Read(const std::string& path) {
  ElfSymbols symbols;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return symbols;
  // The whole file in one read: it is opened at its end, which tells its size.
  const std::streamoff size = in.tellg();
  if (size <= 0) return symbols;
  std::vector<char> file(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(file.data(), size)) return symbols;

  Elf32_Ehdr header;
  if (!ReadAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_shentsize != sizeof(Elf32_Shdr)) {
    return symbols;
  }
  auto section = [&](std::size_t index, Elf32_Shdr& out) {
    return index < header.e_shnum && ReadAt(file, header.e_shoff + index * sizeof(Elf32_Shdr), out);
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr table, strings;
    if (!section(i, table) || table.sh_type != SHT_SYMTAB || !section(table.sh_link, strings)) {
      continue;
    }
    for (std::size_t at = 0; at + sizeof(Elf32_Sym) <= table.sh_size; at += sizeof(Elf32_Sym)) {
      Elf32_Sym symbol;
      if (!ReadAt(file, table.sh_offset + at, symbol)) break;
      if (ELF32_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_size == 0 || symbol.st_name >= strings.sh_size) {
        continue;
      }
      const char* name = file.data() + strings.sh_offset + symbol.st_name;
      const std::size_t room = strings.sh_size - symbol.st_name;
      if (strings.sh_offset + strings.sh_size > file.size() || strnlen(name, room) == room) continue;
      symbols.routines_.push_back(ElfRoutine{symbol.st_value, symbol.st_size, RoutineName(name)});
    }
  }
  std::sort(symbols.routines_.begin(), symbols.routines_.end(),
            [](const ElfRoutine& a, const ElfRoutine& b) { return a.value < b.value; });
  return symbols;
}

const ElfRoutine* ElfSymbols::Covering(uint32_t offset) const {
  auto it = std::upper_bound(routines_.begin(), routines_.end(), offset,
                             [](uint32_t value, const ElfRoutine& r) { return value < r.value; });
  if (it == routines_.begin()) return nullptr;
  --it;  // the last function that starts at or before the offset
  return offset - it->value < it->size ? &*it : nullptr;
}

}  // namespace kernel::detail
