#include "pci_ids.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "pciids/line_scan.h"
#include "scenario/hex_text.h"

namespace ferro::sim {
namespace {

// The number the `kDigits` hex digits at `at` spell, or -1 where a byte is no hex digit; the
// bytes must be there. Every digit is read before one test: a byte that is none has the high bit
// set.
template <std::size_t kDigits>
[[gnu::always_inline]] inline int32_t HexAt(const char* at) {
  static_assert(kDigits == 2 || kDigits == 4);
  auto digit = [at](std::size_t i) -> uint32_t {
    return scenario::kHexDigitValues[static_cast<unsigned char>(at[i])];
  };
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

// The key of the four bytes at `at` (which must be there) as a number's digits: the digits as
// they stand, capitals made small, the first the highest byte. For digits it orders numbers as
// their values do; bytes that are no digits give a key whose line is told apart when looked up.
[[gnu::always_inline]] inline uint32_t KeyAt(const char* at) {
  uint32_t digits;
  std::memcpy(&digits, at, sizeof digits);
  return __builtin_bswap32(digits | 0x20202020u);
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
  return ids;
}

// Gathers a vendor's device lines, the lines of its blocks under exactly one tab, and tells the
// lines of a block (under a tab, comments, blank lines) from the line that ends it.
struct PciIds::DeviceGatherer {
  const char* text;
  std::size_t size;
  Devices& devices;

  // Takes the line at `at` if it is a device's; false when the line ends the block.
  [[gnu::always_inline]] bool operator()(std::size_t at) {
    const char first = text[at];
    if (first != '\t') return first == '#' || first == '\n';
    if (at + 5 > size || text[at + 1] == '\t') return true;  // too short for a number, or a subsystem
    devices.push_back({KeyAt(text + at + 1), at + 1});
    return true;
  }
};

namespace {

// The key of a vendor's or a device's number: its four digits written small, the first the
// highest byte.
uint32_t NumberKey(uint16_t device) {
  uint32_t key = 0;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const uint32_t digit = (device >> shift) & 0xf;
    key = key << 8 | (digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  return key;
}

}  // namespace

// One pass over the lines that begin a section (no tab in front): a class ("C 06  Bridge"), a
// vendor ("8086  Intel Corporation"), or anything else (device types, languages, whatever the
// file grows next), which ends the block before it. Comments and blank lines end nothing. A line
// is kept by the key of its first four bytes, not read as a vendor's until one is looked up.
// Inside a block of the vendor asked for, the pass reads every line, and keeps that vendor's
// devices.
void PciIds::IndexOnce(std::optional<uint16_t> vendor) const {
  if (indexed_) return;
  indexed_ = true;
  const char* text = bytes_.get();
  const std::size_t size = size_;
  if (size == 0) return;
  // Room for a line every six bytes, the shortest a line the index keeps can be (its four bytes,
  // one more and its end): the pass writes without a test or a call, and the index then keeps
  // what it found.
  const std::unique_ptr<Block[]> found(new Block[size / 6 + 2]);
  Block* next = found.get();
  const uint32_t wanted = vendor ? NumberKey(*vendor) : 0;  // no key of a line is 0
  Block* open = nullptr;  // the block the next section line ends
  // False when the line opens a block of the vendor asked for.
  auto section = [&, text, size, wanted](std::size_t at) __attribute__((always_inline)) {
    const char first = text[at];
    if (first == '#' || first == '\n') return true;
    if (open != nullptr) open->end = at;
    open = nullptr;
    if (at + 5 > size) return true;  // too short to be a vendor's or a class's line
    if (first == 'C' && text[at + 1] == ' ') {
      const int32_t id = NumberBeforeName<2>(text, size, at + 2);
      if (id < 0) return true;
      classes_.push_back(Block{static_cast<uint32_t>(id), at, size});
      open = &classes_.back();
      return true;
    }
    const uint32_t key = KeyAt(text + at);
    *next = Block{key, at, size};
    open = next++;
    return key != wanted || NumberBeforeName<4>(text, size, at) != *vendor;
  };
  std::optional<DeviceGatherer> gather;
  if (vendor) gather.emplace(DeviceGatherer{text, size, devices_[*vendor]});
  // Most lines are a device's or a subsystem's, under a tab: the scan passes over them, but in
  // the blocks of the vendor asked for.
  const std::string_view all = Text();
  bool in_block = text[0] != '\t' && !section(0);
  for (std::size_t at = 0; at < size;) {
    if (in_block) {
      at = line_scan::EachLine<line_scan::Lines::kAll>(all, at, size, *gather);
      in_block = at < size && !section(at);  // the line that ends the block, or the end
    } else {
      at = line_scan::EachLine<line_scan::Lines::kUnderNoTab>(all, at, size, section);
      in_block = at < size;
    }
  }
  vendors_.assign(found.get(), next);
  // The file keeps its vendors, classes and a vendor's devices in order; a sort is for one that
  // does not.
  auto by_key = [](const Block& a, const Block& b) { return a.key < b.key; };
  for (std::vector<Block>* blocks : {&vendors_, &classes_}) {
    if (!std::is_sorted(blocks->begin(), blocks->end(), by_key)) {
      std::stable_sort(blocks->begin(), blocks->end(), by_key);
    }
  }
  if (gather) SortDevices(gather->devices);
}

std::pair<std::vector<PciIds::Block>::const_iterator, std::vector<PciIds::Block>::const_iterator>
PciIds::BlocksOf(const std::vector<Block>& blocks, uint32_t key) {
  return std::equal_range(blocks.begin(), blocks.end(), Block{key, 0, 0},
                          [](const Block& a, const Block& b) { return a.key < b.key; });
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
  return ids;
}

bool PciIds::IsVendor(const Block& block, uint16_t vendor) const {
  return NumberBeforeName<4>(bytes_.get(), size_, block.line) == vendor;
}

std::string_view PciIds::VendorName(const Block& block) const {
  std::size_t at = block.line;
  return Entry(NextLine(Text(), at), 4)->second;  // a vendor's line has a name
}

std::string_view PciIds::ClassName(const Block& block) const {
  std::size_t at = block.line;
  return Entry(NextLine(Text(), at).substr(2), 2)->second;
}

std::size_t PciIds::Body(const Block& block) const { return SkipLine(Text(), block.line); }

std::optional<std::string> PciIds::Vendor(uint16_t vendor) const {
  std::lock_guard hold(*cache_lock_);
  IndexOnce(vendor);
  auto [first, last] = BlocksOf(vendors_, NumberKey(vendor));
  for (; last != first; --last) {
    if (IsVendor(*(last - 1), vendor)) return std::string(VendorName(*(last - 1)));
  }
  return std::nullopt;
}

void PciIds::SortDevices(Devices& devices) {
  auto by_key = [](const DeviceLine& a, const DeviceLine& b) { return a.key < b.key; };
  if (!std::is_sorted(devices.begin(), devices.end(), by_key)) std::stable_sort(devices.begin(), devices.end(), by_key);
}

const PciIds::Devices& PciIds::DevicesOf(uint16_t vendor) const {
  auto cached = devices_.find(vendor);
  if (cached != devices_.end()) return cached->second;
  Devices& devices = devices_[vendor];
  auto [first, last] = BlocksOf(vendors_, NumberKey(vendor));
  // Room for the devices of blocks as long as these, with a line every hundred bytes or so.
  std::size_t bytes = 0;
  for (auto block = first; block != last; ++block) bytes += block->end - block->line;
  devices.reserve(bytes / 64 + 4);
  DeviceGatherer gather{bytes_.get(), size_, devices};
  for (auto block = first; block != last; ++block) {
    if (IsVendor(*block, vendor)) line_scan::EachLine<line_scan::Lines::kAll>(Text(), block->line, block->end, gather);
  }
  SortDevices(devices);
  return devices;
}

std::optional<std::string> PciIds::Device(uint16_t vendor, uint16_t device) const {
  std::lock_guard hold(*cache_lock_);
  IndexOnce(vendor);
  const Devices& devices = DevicesOf(vendor);
  auto [first, last] = std::equal_range(devices.begin(), devices.end(), DeviceLine{NumberKey(device), 0},
                                        [](const DeviceLine& a, const DeviceLine& b) { return a.key < b.key; });
  // The last entry of the number that is a whole entry (a number and a name).
  for (auto line = last; line != first; --line) {
    std::size_t at = (line - 1)->line;
    if (auto entry = Entry(NextLine(Text(), at), 4); entry && entry->first == device) {
      return std::string(entry->second);
    }
  }
  return std::nullopt;
}

bool PciIds::empty() const {
  std::lock_guard hold(*cache_lock_);
  IndexOnce(std::nullopt);
  return classes_.empty() && std::none_of(vendors_.begin(), vendors_.end(), [&](const Block& block) {
           return NumberBeforeName<4>(bytes_.get(), size_, block.line) >= 0;
         });
}

std::optional<std::string> PciIds::Class(uint8_t base, uint8_t sub, uint8_t interface) const {
  std::lock_guard hold(*cache_lock_);
  IndexOnce(std::nullopt);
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
