#include "pci_ids.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ferro::sim {
namespace {

std::optional<uint32_t> Hex(std::string_view text, std::size_t digits) {
  if (text.size() < digits) return std::nullopt;
  uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// The name after an identifier of `digits` hex digits and its separating spaces.
std::optional<std::pair<uint32_t, std::string_view>> Entry(std::string_view line, std::size_t digits) {
  auto id = Hex(line, digits);
  if (!id || line.size() <= digits || (line[digits] != ' ' && line[digits] != '\t')) return std::nullopt;
  std::string_view name = line.substr(digits);
  const std::size_t start = name.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  name.remove_prefix(start);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return std::pair{*id, name};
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
  ids.text_ = std::string(text);
  ids.Index();
  return ids;
}

// One pass over the lines that begin a section (no tab in front): a class ("C 06  Bridge"), a
// vendor ("8086  Intel Corporation"), or anything else (device types, languages, whatever the
// file grows next), which ends the block before it.
void PciIds::Index() {
  const std::string_view text = text_;
  std::size_t at = 0;
  while (at < text.size()) {
    // Most lines are a device's or a subsystem's, under a tab: passed over to the next end of
    // line without being cut out.
    if (text[at] == '\t' || text[at] == '#' || text[at] == '\n') {
      at = SkipLine(text, at);
      continue;
    }
    const std::string_view line = NextLine(text, at);
    const bool is_class = line.size() > 2 && line[0] == 'C' && line[1] == ' ';
    auto entry = is_class ? Entry(line.substr(2), 2) : Entry(line, 4);
    if (!entry) continue;
    const Block block{entry->first, static_cast<std::size_t>(entry->second.data() - text.data()),
                      entry->second.size(), at};
    (is_class ? classes_ : vendors_).push_back(block);
  }
  auto by_id = [](const Block& a, const Block& b) { return a.id < b.id; };
  std::stable_sort(vendors_.begin(), vendors_.end(), by_id);
  std::stable_sort(classes_.begin(), classes_.end(), by_id);
}

std::pair<std::vector<PciIds::Block>::const_iterator, std::vector<PciIds::Block>::const_iterator>
PciIds::BlocksOf(const std::vector<Block>& blocks, uint32_t id) {
  return std::equal_range(blocks.begin(), blocks.end(), Block{id, 0, 0, 0},
                          [](const Block& a, const Block& b) { return a.id < b.id; });
}

template <typename Visit>
void PciIds::ForEachLine(std::size_t body, std::size_t most_tabs, Visit visit) const {
  const std::string_view text = text_;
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
  ids.text_.resize(static_cast<std::size_t>(size));
  if (!file.read(ids.text_.data(), size)) return std::nullopt;
  ids.Index();
  return ids;
}

std::optional<std::string> PciIds::Vendor(uint16_t vendor) const {
  auto [first, last] = BlocksOf(vendors_, vendor);
  if (first == last) return std::nullopt;
  --last;
  return std::string(Name(last->name, last->name_size));
}

const PciIds::Devices& PciIds::DevicesOf(uint16_t vendor) const {
  auto cached = devices_.find(vendor);
  if (cached != devices_.end()) return cached->second;
  Devices& devices = devices_[vendor];
  auto [first, last] = BlocksOf(vendors_, vendor);
  for (auto block = first; block != last; ++block) {
    ForEachLine(block->body, 1, [&](std::size_t tabs, std::string_view line) {
      // Subsystems (two tabs under a device) are not looked up.
      if (tabs != 1) return;
      // Only the number is read here; the name is cut out when the device is looked up.
      auto id = Hex(line, 4);
      if (!id) return;
      devices.push_back({static_cast<uint16_t>(*id), static_cast<std::size_t>(line.data() - text_.data()),
                         line.size()});
    });
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const DeviceLine& a, const DeviceLine& b) { return a.id < b.id; });
  return devices;
}

std::optional<std::string> PciIds::Device(uint16_t vendor, uint16_t device) const {
  std::lock_guard hold(*cache_lock_);
  const Devices& devices = DevicesOf(vendor);
  auto found = std::upper_bound(devices.begin(), devices.end(), device,
                                [](uint16_t id, const DeviceLine& line) { return id < line.id; });
  // The last entry of the number that is a whole entry (a number and a name).
  for (auto line = found; line != devices.begin() && (line - 1)->id == device; --line) {
    if (auto entry = Entry(Name((line - 1)->line, (line - 1)->line_size), 4)) return std::string(entry->second);
  }
  return std::nullopt;
}

std::optional<std::string> PciIds::Class(uint8_t base, uint8_t sub, uint8_t interface) const {
  std::optional<std::string_view> base_name, sub_name, interface_name;
  auto [first, last] = BlocksOf(classes_, base);
  for (auto block = first; block != last; ++block) {
    base_name = Name(block->name, block->name_size);
    std::optional<uint32_t> current_sub;
    ForEachLine(block->body, 2, [&](std::size_t tabs, std::string_view line) {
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
