#include "pci_ids.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pciids/line_scan.h"

namespace ferro::sim {
namespace {

// Each byte's value as a hex digit, or 0xff: the lists are read a line start at a time, and a
// lookup per digit is cheaper there than a comparison per range.
constexpr auto kHexDigits = [] {
  std::array<uint8_t, 256> digits{};
  digits.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<uint8_t>(c - 'A' + 10);
  return digits;
}();

// The number the `kDigits` hex digits at `at` spell, or -1 where a byte is no hex digit; the
// bytes must be there. Every digit is read before one test: a byte that is none has the high bit
// set.
template <std::size_t kDigits>
[[gnu::always_inline]] inline int32_t HexAt(const char* at) {
  static_assert(kDigits == 2 || kDigits == 4);
  auto digit = [at](std::size_t i) -> uint32_t { return kHexDigits[static_cast<unsigned char>(at[i])]; };
  uint32_t value, seen;
  if constexpr (kDigits == 4) {
    const uint32_t a = digit(0), b = digit(1), c = digit(2), d = digit(3);
    seen = a | b | c | d;
    value = a << 12 | b << 8 | c << 4 | d;
  } else {
    const uint32_t a = digit(0), b = digit(1);
    seen = a | b;
    value = a << 4 | b;
  }
  return (seen & 0x80) != 0 ? -1 : static_cast<int32_t>(value);
}

// The number of an entry's 2 or 4 digits.
std::optional<uint32_t> Hex(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  const int32_t value = digits == 4 ? HexAt<4>(text.data()) : HexAt<2>(text.data());
  if (value < 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The name after an identifier of `digits` hex digits and its separating spaces.
std::optional<std::pair<uint32_t, std::string_view>> Entry(std::string_view line, std::size_t digits) {
  auto id = Hex(line, digits);
  if (!id || line.size() <= digits || (line[digits] != ' ' && line[digits] != '\t')) return std::nullopt;
  std::string_view name = line.substr(digits);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return std::pair{*id, name};
}

// The number of the `kDigits` hex digits at `at` of the text when an entry's name follows it,
// as `Entry` reads the line, without cutting the line out; -1 when none does.
template <std::size_t kDigits>
[[gnu::always_inline]] inline int32_t NumberBeforeName(const char* text, std::size_t size, std::size_t at) {
  std::size_t name = at + kDigits;
  if (name >= size || (text[name] != ' ' && text[name] != '\t')) return -1;
  const int32_t id = HexAt<kDigits>(text + at);
  if (id < 0) return -1;
  while (name < size && (text[name] == ' ' || text[name] == '\t')) ++name;
  if (name == size || text[name] == '\n') return -1;
  return id;
}

// The line that begins at `at`, without its end; `at` moves to the next line.
std::string_view NextLine(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  const std::size_t stop = end == std::string_view::npos ? text.size() : end;
  std::string_view line = text.substr(at, stop - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  return line;
}

// Where the line after the one at `at` begins.
std::size_t SkipLine(std::string_view text, std::size_t at) {
  const void* end = std::memchr(text.data() + at, '\n', text.size() - at);
  return end ? static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) + 1 : text.size();
}

}  // namespace

PciIds PciIds::Parse(std::string_view text) {
  PciIds ids;
  ids.Hold(text.size());
  if (!text.empty()) std::memcpy(ids.bytes_.get(), text.data(), text.size());
  ids.Index();
  return ids;
}

// One pass over the lines that begin a section (no tab in front): a class ("C 06  Bridge"), a
// vendor ("8086  Intel Corporation"), or anything else (device types, languages, whatever the
// file grows next), which ends the block before it. Comments and blank lines end nothing.
void PciIds::Index() {
  const char* text = bytes_.get();
  const std::size_t size = size_;
  // Most lines are a device's or a subsystem's, under a tab: the scan passes over them.
  vendors_.reserve(size / 256 + 16);
  bool vendors_sorted = true, classes_sorted = true;
  Block* open = nullptr;  // the block the next section line ends
  auto section = [&, text, size](std::size_t at) __attribute__((always_inline)) {
    const char first = text[at];
    if (first == '#' || first == '\n') return;
    if (open != nullptr) open->end = at;
    open = nullptr;
    if (first == 'C' && at + 1 < size && text[at + 1] == ' ') {
      const int32_t id = NumberBeforeName<2>(text, size, at + 2);
      if (id < 0) return;
      if (!classes_.empty() && classes_.back().id > static_cast<uint32_t>(id)) classes_sorted = false;
      open = &classes_.emplace_back(Block{static_cast<uint32_t>(id), at, size});
    } else {
      const int32_t id = NumberBeforeName<4>(text, size, at);
      if (id < 0) return;
      if (!vendors_.empty() && vendors_.back().id > static_cast<uint32_t>(id)) vendors_sorted = false;
      open = &vendors_.emplace_back(Block{static_cast<uint32_t>(id), at, size});
    }
  };
  if (size != 0 && text[0] != '\t') section(0);
  line_scan::EachLine<0>(Text(), 0, size, section);
  // The file keeps its vendors and classes in order; a sort is for one that does not.
  auto by_id = [](const Block& a, const Block& b) { return a.id < b.id; };
  if (!vendors_sorted) std::stable_sort(vendors_.begin(), vendors_.end(), by_id);
  if (!classes_sorted) std::stable_sort(classes_.begin(), classes_.end(), by_id);
}

std::pair<std::vector<PciIds::Block>::const_iterator, std::vector<PciIds::Block>::const_iterator>
PciIds::BlocksOf(const std::vector<Block>& blocks, uint32_t id) {
  return std::equal_range(blocks.begin(), blocks.end(), Block{id, 0, 0},
                          [](const Block& a, const Block& b) { return a.id < b.id; });
}

template <typename Visit>
void PciIds::ForEachLine(std::size_t body, std::size_t most_tabs, Visit visit) const {
  const std::string_view text = Text();
  std::size_t at = body;
  while (at < text.size()) {
    // A line under more tabs than the caller reads (a subsystem under a device) is passed over
    // to the next end of line without being cut out.
    std::size_t tabs = 0;
    while (at + tabs < text.size() && text[at + tabs] == '\t' && tabs <= most_tabs) ++tabs;
    if (tabs > most_tabs) {
      at = SkipLine(text, at);
      continue;
    }
    std::string_view line = NextLine(text, at);
    if (line.empty() || line[0] == '#') continue;
    if (tabs == line.size()) continue;  // nothing but tabs
    if (tabs == 0) return;
    line.remove_prefix(tabs);
    visit(tabs, line);
  }
}

std::optional<PciIds> PciIds::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // The whole file in one read.
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return std::nullopt;
  file.seekg(0, std::ios::beg);
  PciIds ids;
  ids.Hold(static_cast<std::size_t>(size));
  if (!file.read(ids.bytes_.get(), size)) return std::nullopt;
  ids.Index();
  return ids;
}

std::string_view PciIds::VendorName(const Block& block) const {
  std::size_t at = block.line;
  return Entry(NextLine(Text(), at), 4)->second;  // the index took only lines with a name
}

std::string_view PciIds::ClassName(const Block& block) const {
  std::size_t at = block.line;
  return Entry(NextLine(Text(), at).substr(2), 2)->second;
}

std::size_t PciIds::Body(const Block& block) const { return SkipLine(Text(), block.line); }

std::optional<std::string> PciIds::Vendor(uint16_t vendor) const {
  auto [first, last] = BlocksOf(vendors_, vendor);
  if (first == last) return std::nullopt;
  --last;
  return std::string(VendorName(*last));
}

const PciIds::Devices& PciIds::DevicesOf(uint16_t vendor) const {
  auto cached = devices_.find(vendor);
  if (cached != devices_.end()) return cached->second;
  Devices& devices = devices_[vendor];
  const std::string_view text = Text();
  const char* data = text.data();
  auto [first, last] = BlocksOf(vendors_, vendor);
  // Room for the devices of a block as long as these, with a line every hundred bytes or so.
  std::size_t bytes = 0;
  for (auto block = first; block != last; ++block) bytes += block->end - block->line;
  devices.reserve(bytes / 64 + 4);
  bool sorted = true;
  const std::size_t size = size_;
  auto device = [&, data, size](std::size_t at) __attribute__((always_inline)) {
    if (data[at] != '\t' || at + 5 > size) return;  // a comment, a blank line, or too short
    // Only the number is read here; the name is cut out when the device is looked up.
    const int32_t id = HexAt<4>(data + at + 1);
    if (id < 0) return;
    if (!devices.empty() && devices.back().id > id) sorted = false;
    devices.push_back({static_cast<uint16_t>(id), at + 1});
  };
  // The lines of each block under exactly one tab, its devices; subsystems (under two) are not
  // looked up.
  for (auto block = first; block != last; ++block) line_scan::EachLine<1>(text, block->line, block->end, device);
  // The file keeps a vendor's devices in order; a sort is for one that does not.
  auto by_id = [](const DeviceLine& a, const DeviceLine& b) { return a.id < b.id; };
  if (!sorted) std::stable_sort(devices.begin(), devices.end(), by_id);
  return devices;
}

std::optional<std::string> PciIds::Device(uint16_t vendor, uint16_t device) const {
  std::lock_guard hold(*cache_lock_);
  const Devices& devices = DevicesOf(vendor);
  auto found = std::upper_bound(devices.begin(), devices.end(), device,
                                [](uint16_t id, const DeviceLine& line) { return id < line.id; });
  // The last entry of the number that is a whole entry (a number and a name).
  for (auto line = found; line != devices.begin() && (line - 1)->id == device; --line) {
    std::size_t at = (line - 1)->line;
    if (auto entry = Entry(NextLine(Text(), at), 4)) return std::string(entry->second);
  }
  return std::nullopt;
}

std::optional<std::string> PciIds::Class(uint8_t base, uint8_t sub, uint8_t interface) const {
  std::optional<std::string_view> base_name, sub_name, interface_name;
  auto [first, last] = BlocksOf(classes_, base);
  for (auto block = first; block != last; ++block) {
    base_name = ClassName(*block);
    std::optional<uint32_t> current_sub;
    ForEachLine(Body(*block), 2, [&](std::size_t tabs, std::string_view line) {
      if (tabs == 1) {
        if (auto entry = Entry(line, 2)) {
          current_sub = entry->first;
          if (entry->first == sub) sub_name = entry->second;
        }
      } else if (tabs == 2 && current_sub == sub) {
        if (auto entry = Entry(line, 2); entry && entry->first == interface) interface_name = entry->second;
      }
    });
  }
  if (sub_name) {
    // Interface 0 is the plain form of most classes ("Normal decode"): not worth saying.
    if (interface == 0 || !interface_name) return std::string(*sub_name);
    return std::string(*sub_name) + " (" + std::string(*interface_name) + ")";
  }
  if (!base_name) return std::nullopt;
  return std::string(*base_name);
}

std::string PciIdsPath() {
  if (const char* chosen = std::getenv("FERRO_PCI_IDS")) return chosen;
  for (const char* candidate : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids",
                                "/usr/share/pci.ids"}) {
    if (std::ifstream(candidate)) return candidate;
  }
  return "/usr/share/misc/pci.ids";
}

const PciIds& SystemPciIds() {
  static const PciIds ids = PciIds::Load(PciIdsPath()).value_or(PciIds{});
  return ids;
}

}  // namespace ferro::sim
