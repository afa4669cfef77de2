// Reads the function symbols of a module's 32-bit ELF file (.symtab with its .strtab).
#include <cxxabi.h>
#include <elf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loader_elf.h"

namespace kernel::detail {
namespace {

// A module's file, read a part at a time.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_ >= 0 && fstat(fd_, &info) == 0 && info.st_size > 0) size_ = static_cast<std::size_t>(info.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0) close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // `count` objects of T from `offset`; false if the file is shorter or cannot be read.
  template <typename T>
  bool Read(std::size_t offset, std::size_t count, std::vector<T>& out) {
    if (offset > size_ || count > (size_ - offset) / sizeof(T)) return false;
    out.resize(count);
    char* into = reinterpret_cast<char*>(out.data());
    for (std::size_t done = 0, want = count * sizeof(T); done < want;) {
      const ssize_t got = pread(fd_, into + done, want - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::size_t size_ = 0;
};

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
  // Only the header, the section table and the symbol table are read: a module's file is
  // mostly code and debug information, which naming its routines does not need.
  ElfFile file(path);
  std::vector<Elf32_Ehdr> header;
  if (!file.Read(0, 1, header) || std::memcmp(header[0].e_ident, ELFMAG, SELFMAG) != 0 ||
      header[0].e_ident[EI_CLASS] != ELFCLASS32 || header[0].e_shentsize != sizeof(Elf32_Shdr)) {
    return symbols;
  }
  std::vector<Elf32_Shdr> sections;
  if (!file.Read(header[0].e_shoff, header[0].e_shnum, sections)) return symbols;
  std::vector<Elf32_Sym> table;
  for (const Elf32_Shdr& section : sections) {
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
    // A file has one symbol table; the names of one found later would go after these.
    const std::size_t base = symbols.names_.size();
    std::vector<char> names;
    const Elf32_Shdr& strings = sections[section.sh_link];
    if (!file.Read(section.sh_offset, section.sh_size / sizeof(Elf32_Sym), table) ||
        !file.Read(strings.sh_offset, strings.sh_size, names)) {
      continue;
    }
    for (const Elf32_Sym& symbol : table) {
      if (ELF32_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_size == 0 || symbol.st_name >= names.size()) {
        continue;
      }
      const std::size_t room = names.size() - symbol.st_name;
      if (strnlen(names.data() + symbol.st_name, room) == room) continue;
      symbols.routines_.push_back(
          ElfRoutine{symbol.st_value, symbol.st_size, static_cast<uint32_t>(base + symbol.st_name)});
    }
    symbols.names_.insert(symbols.names_.end(), names.begin(), names.end());
  }
  std::sort(symbols.routines_.begin(), symbols.routines_.end(),
            [](const ElfRoutine& a, const ElfRoutine& b) { return a.value < b.value; });
  return symbols;
}

const std::string* ElfSymbols::NameCovering(uint32_t offset) const {
  auto it = std::upper_bound(routines_.begin(), routines_.end(), offset,
                             [](uint32_t value, const ElfRoutine& r) { return value < r.value; });
  if (it == routines_.begin()) return nullptr;
  --it;  // the last function that starts at or before the offset
  if (offset - it->value >= it->size) return nullptr;
  auto [named, fresh] = named_.try_emplace(it->symbol);
  if (fresh) named->second = RoutineName(names_.data() + it->symbol);
  return &named->second;
}

}  // namespace kernel::detail
