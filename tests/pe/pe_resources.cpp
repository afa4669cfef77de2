/*
 * Reads a 32-bit PE file into memory and returns each numbered resource with its type, name and
 * language ids and a copy of its bytes. The headers lead to the section table, which turns the
 * resource directory's RVA into a file offset, and from there three nested directory levels are
 * walked down to the data. Header and directory fields are read through the bounds-checked Image,
 * so a truncated file or an unexpected structure ends in a std::runtime_error that starts with the
 * file's path.
 */
#include "pe_resources.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ferro::pe {
namespace {

class Image {
 public:
  explicit Image(const std::string& path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }

  uint32_t U32(size_t at) const { return Read<uint32_t>(at); }
  uint16_t U16(size_t at) const { return Read<uint16_t>(at); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(path_ + ": " + what);
  }

 private:
  template <typename T>
  T Read(size_t at) const {
    // Reports the offset instead of reading past the buffer. The copy below goes through memcpy
    // because fields taken from file offsets need not be aligned, and the bytes are taken in the
    // host's order.
    if (at + sizeof(T) > bytes_.size()) Fail("truncated at offset " + std::to_string(at));
    T value;
    std::memcpy(&value, bytes_.data() + at, sizeof(T));
    return value;
  }

  std::string path_;
  std::vector<uint8_t> bytes_;
};

struct Section {
  uint32_t virtual_address = 0, virtual_size = 0, raw_offset = 0, raw_size = 0;
};

// The file offset of an RVA, through the section that holds it.
size_t FileOffset(const Image& image, const std::vector<Section>& sections, uint32_t rva) {
  for (const Section& s : sections) {
    // The first comparison keeps the unsigned subtraction from wrapping. The limit is the raw
    // size, as bytes past it are not in the file. With a section at RVA 0x2000, raw offset 0x600
    // and raw size 0x200, RVA 0x2010 gives 0x610.
    if (rva >= s.virtual_address && rva - s.virtual_address < s.raw_size)
      return s.raw_offset + (rva - s.virtual_address);
  }
  // Fail does not return, so the function needs no return value here.
  image.Fail("RVA " + std::to_string(rva) + " lies in no section");
}

// Set in an entry's target when it leads to another directory; clear when it leads to a data
// entry.
constexpr uint32_t kSubdirectory = 0x80000000u;

}  // namespace

std::vector<kernel::ResourceEntry> ReadImageResources(const std::string& path) {
  const Image image(path);
  const uint32_t pe = image.U32(0x3c);
  if (image.U32(pe) != 0x00004550u) image.Fail("no PE signature");
  const size_t coff = pe + 4;
  const uint16_t section_count = image.U16(coff + 2);
  const uint16_t optional_size = image.U16(coff + 16);
  const size_t optional = coff + 20;
  // Must be checked before the data directories are read: they start 96 bytes into a PE32 optional
  // header, but elsewhere in a 64-bit one.
  if (image.U16(optional) != 0x10b) image.Fail("not a 32-bit image");
  // Data directory 2 (resources) of a PE32 optional header.
  const uint32_t rsrc_rva = image.U32(optional + 96 + 2 * 8);
  if (rsrc_rva == 0) image.Fail("no resource directory");

  std::vector<Section> sections;
  // The section headers, 40 bytes each, follow the optional header, whose length comes from the
  // COFF header and is not assumed.
  for (size_t i = 0, at = optional + optional_size; i < section_count; ++i, at += 40) {
    // The header stores each size before its address, while Section takes the address first, hence
    // the offsets 12, 8, 20, 16.
    sections.push_back({image.U32(at + 12), image.U32(at + 8), image.U32(at + 20),
                        image.U32(at + 16)});
  }
  const size_t root = FileOffset(image, sections, rsrc_rva);

  // Entries of the directory at `offset` (relative to the section): (id, target offset).
  auto entries = [&](uint32_t offset) {
    const size_t dir = root + offset;
    const uint16_t named = image.U16(dir + 12), numbered = image.U16(dir + 14);
    if (named != 0) image.Fail("named resource entries are not supported");
    std::vector<std::pair<uint16_t, uint32_t>> out;
    for (size_t i = 0; i < numbered; ++i) {
      // Entries are 8 bytes each and follow the directory's 16-byte header.
      const size_t entry = dir + 16 + i * 8;
      out.emplace_back(static_cast<uint16_t>(image.U32(entry)), image.U32(entry + 4));
    }
    return out;
  };
  auto subdirectory = [&](uint32_t target) {
    if ((target & kSubdirectory) == 0) image.Fail("a resource leaf where a directory belongs");
    return target & ~kSubdirectory;
  };

  std::vector<kernel::ResourceEntry> resources;
  for (auto [type, names] : entries(0)) {
    for (auto [name, languages] : entries(subdirectory(names))) {
      for (auto [language, leaf] : entries(subdirectory(languages))) {
        if (leaf & kSubdirectory) image.Fail("a directory where a resource leaf belongs");
        const size_t data_entry = root + leaf;
        // The data entry's own position is relative to the resource root, but the address it holds
        // is an RVA, so it has to go through the section table again.
        const size_t at = FileOffset(image, sections, image.U32(data_entry));
        const uint32_t size = image.U32(data_entry + 4);
        // Checked before the copy, which uses plain iterators and does not pass through Image's
        // bounds check.
        if (at + size > image.bytes().size()) image.Fail("a resource runs past the file's end");
        resources.push_back({type, name, language,
                             std::vector<uint8_t>(image.bytes().begin() + at,
                                                  image.bytes().begin() + at + size)});
      }
    }
  }
  return resources;
}

}  // namespace ferro::pe
