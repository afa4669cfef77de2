#include "pci_ids.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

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
std::optional<std::pair<uint32_t, std::string>> Entry(std::string_view line, std::size_t digits) {
  auto id = Hex(line, digits);
  if (!id || line.size() <= digits || (line[digits] != ' ' && line[digits] != '\t')) return std::nullopt;
  std::string_view name = line.substr(digits);
  const std::size_t start = name.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  name.remove_prefix(start);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return std::pair{*id, std::string(name)};
}

}  // namespace

PciIds PciIds::Parse(std::string_view text) {
  PciIds ids;
  enum class Section { None, Vendor, Class, Other } section = Section::None;
  uint32_t vendor = 0;
  uint32_t base = 0;
  uint32_t sub = 0;
  bool sub_known = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tabs = line.find_first_not_of('\t');
    if (tabs == std::string_view::npos) continue;
    line.remove_prefix(tabs);
    if (tabs == 0) {
      if (line.size() > 2 && line[0] == 'C' && line[1] == ' ') {
        auto entry = Entry(line.substr(2), 2);
        section = entry ? Section::Class : Section::Other;
        if (entry) {
          base = entry->first;
          sub_known = false;
          ids.classes_[static_cast<uint8_t>(base)] = entry->second;
        }
      } else if (auto entry = Entry(line, 4)) {
        section = Section::Vendor;
        vendor = entry->first;
        ids.vendors_[static_cast<uint16_t>(vendor)] = entry->second;
      } else {
        section = Section::Other;  // device types, languages and whatever comes next
      }
    } else if (tabs == 1 && section == Section::Vendor) {
      if (auto entry = Entry(line, 4)) ids.devices_[vendor << 16 | entry->first] = entry->second;
    } else if (tabs == 1 && section == Section::Class) {
      if (auto entry = Entry(line, 2)) {
        sub = entry->first;
        sub_known = true;
        ids.sub_classes_[static_cast<uint16_t>(base << 8 | sub)] = entry->second;
      }
    } else if (tabs == 2 && section == Section::Class && sub_known) {
      if (auto entry = Entry(line, 2)) {
        ids.interfaces_[base << 16 | sub << 8 | entry->first] = entry->second;
      }
    }
    // Subsystems (two tabs under a device) are not looked up.
  }
  return ids;
}

std::optional<PciIds> PciIds::Load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return Parse(text.str());
}

std::optional<std::string> PciIds::Vendor(uint16_t vendor) const {
  auto found = vendors_.find(vendor);
  if (found == vendors_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> PciIds::Device(uint16_t vendor, uint16_t device) const {
  auto found = devices_.find(static_cast<uint32_t>(vendor) << 16 | device);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> PciIds::Class(uint8_t base, uint8_t sub, uint8_t interface) const {
  auto sub_name = sub_classes_.find(static_cast<uint16_t>(base << 8 | sub));
  if (sub_name != sub_classes_.end()) {
    auto interface_name = interfaces_.find(static_cast<uint32_t>(base) << 16 | sub << 8 | interface);
    // Interface 0 is the plain form of most classes ("Normal decode"): not worth saying.
    if (interface == 0 || interface_name == interfaces_.end()) return sub_name->second;
    return sub_name->second + " (" + interface_name->second + ")";
  }
  auto base_name = classes_.find(base);
  if (base_name == classes_.end()) return std::nullopt;
  return base_name->second;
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
