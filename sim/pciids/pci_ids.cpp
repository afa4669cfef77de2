#include "pci_ids.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <emmintrin.h>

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

std::optional<uint32_t> Hex(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const uint8_t digit = kHexDigits[static_cast<unsigned char>(text[i])];
    if (digit == 0xff) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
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

// The number of `digits` hex digits at `at` when an entry's name follows it, as `Entry` reads
// the line, without cutting the line out.
std::optional<uint32_t> NumberBeforeName(std::string_view text, std::size_t at, std::size_t digits) {
  auto id = Hex(text.substr(at), digits);
  std::size_t name = at + digits;
  if (!id || name >= text.size() || (text[name] != ' ' && text[name] != '\t')) return std::nullopt;
  while (name < text.size() && (text[name] == ' ' || text[name] == '\t')) ++name;
  if (name == text.size() || text[name] == '\n') return std::nullopt;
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

bool Under(std::string_view text, std::size_t at, int tabs) {
  for (int i = 0; i < tabs; ++i) {
    if (at + i >= text.size() || text[at + i] != '\t') return false;
  }
  return true;
}

// The scans below call `visit(start)` for each line that begins after an end of line at or
// after `at` and is not under `tabs` (1 or 2) tabs, in order, until it returns false.

template <typename Visit>
bool EachLineNotUnderByEnds(std::string_view text, std::size_t at, int tabs, Visit& visit) {
  while (at < text.size()) {
    const void* end = std::memchr(text.data() + at, '\n', text.size() - at);
    if (end == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(end) - text.data()) + 1;
    if (at < text.size() && !Under(text, at, tabs) && !visit(at)) return false;
  }
  return true;
}

__attribute__((target("sse2"))) inline __m128i Bytes16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The ends of line among the 16 bytes at `at` that `tabs` tabs do not follow, a bit each.
__attribute__((target("sse2"))) inline unsigned EndsNotUnder(const char* at, int tabs) {
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i ends = _mm_cmpeq_epi8(Bytes16(at), _mm_set1_epi8('\n'));
  __m128i under = _mm_cmpeq_epi8(Bytes16(at + 1), tab);
  if (tabs == 2) under = _mm_and_si128(under, _mm_cmpeq_epi8(Bytes16(at + 2), tab));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(under, ends)));
}

// Sixteen bytes at a time, sixty-four while nothing is found: most of the file is lines under
// a tab (devices) or two (subsystems), passed over without a call per line.
template <typename Visit>
__attribute__((target("sse2"))) bool EachLineNotUnderSse2(std::string_view text, std::size_t at, int tabs,
                                                          Visit& visit) {
  const char* data = text.data();
  while (at + 66 <= text.size()) {
    if ((EndsNotUnder(data + at, tabs) | EndsNotUnder(data + at + 16, tabs) | EndsNotUnder(data + at + 32, tabs) |
         EndsNotUnder(data + at + 48, tabs)) == 0) {
      at += 64;
      continue;
    }
    for (const std::size_t stop = at + 64; at < stop; at += 16) {
      for (unsigned found = EndsNotUnder(data + at, tabs); found != 0; found &= found - 1) {
        if (!visit(at + static_cast<std::size_t>(__builtin_ctz(found)) + 1)) return false;
      }
    }
  }
  for (; at + 18 <= text.size(); at += 16) {
    for (unsigned found = EndsNotUnder(data + at, tabs); found != 0; found &= found - 1) {
      if (!visit(at + static_cast<std::size_t>(__builtin_ctz(found)) + 1)) return false;
    }
  }
  return EachLineNotUnderByEnds(text, at, tabs, visit);
}

// Calls `visit(start)` for the line that begins at `from` and each later line not under `tabs`
// (1 or 2) tabs, in order, until it returns false.
template <typename Visit>
void ForEachLineNotUnder(std::string_view text, std::size_t from, int tabs, Visit visit) {
  static const bool sse2 = __builtin_cpu_supports("sse2");
  if (from >= text.size() || (!Under(text, from, tabs) && !visit(from))) return;
  if (sse2) {
    EachLineNotUnderSse2(text, from, tabs, visit);
  } else {
    EachLineNotUnderByEnds(text, from, tabs, visit);
  }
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
// file grows next), which ends the block before it.
void PciIds::Index() {
  const std::string_view text = Text();
  // Most lines are a device's or a subsystem's, under a tab: passed over without being cut out.
  ForEachLineNotUnder(text, 0, 1, [&](std::size_t at) {
    if (text[at] == '#' || text[at] == '\n') return true;
    const bool is_class = at + 1 < text.size() && text[at] == 'C' && text[at + 1] == ' ';
    if (auto id = NumberBeforeName(text, is_class ? at + 2 : at, is_class ? 2 : 4)) {
      (is_class ? classes_ : vendors_).push_back({*id, at});
    }
    return true;
  });
  auto by_id = [](const Block& a, const Block& b) { return a.id < b.id; };
  // The file keeps its vendors and classes in order; a sort is for one that does not.
  for (std::vector<Block>* blocks : {&vendors_, &classes_}) {
    if (!std::is_sorted(blocks->begin(), blocks->end(), by_id)) std::stable_sort(blocks->begin(), blocks->end(), by_id);
  }
}

std::pair<std::vector<PciIds::Block>::const_iterator, std::vector<PciIds::Block>::const_iterator>
PciIds::BlocksOf(const std::vector<Block>& blocks, uint32_t id) {
  return std::equal_range(blocks.begin(), blocks.end(), Block{id, 0},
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
  auto [first, last] = BlocksOf(vendors_, vendor);
  for (auto block = first; block != last; ++block) {
    // The block's lines under one tab (its devices) up to the next line under none; blank and
    // comment lines do not end it. Subsystems (under two tabs) are not looked up.
    ForEachLineNotUnder(text, Body(*block), 2, [&](std::size_t at) {
      if (text[at] == '#' || text[at] == '\n') return true;
      if (text[at] != '\t') return false;
      // Only the number is read here; the name is cut out when the device is looked up.
      if (auto id = Hex(text.substr(at + 1), 4)) devices.push_back({static_cast<uint16_t>(*id), at + 1});
      return true;
    });
  }
  // The file keeps a vendor's devices in order; a sort is for one that does not.
  auto by_id = [](const DeviceLine& a, const DeviceLine& b) { return a.id < b.id; };
  if (!std::is_sorted(devices.begin(), devices.end(), by_id)) std::stable_sort(devices.begin(), devices.end(), by_id);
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
