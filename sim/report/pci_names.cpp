/*
 * Decodes the vendor, device and class numbers from each PCI entry's hex config bytes, looks up
 * their names and writes those found into the entry as extra members. The names are also kept by
 * bdf, so the pci view is walked before the devices view, whose entries are matched by bdf. A
 * missing or non-string member leaves an entry unnamed instead of failing. NamesText reads the
 * stored names back and joins them into one text.
 */
#include "report/pci_names.h"

#include <map>

#include "pciids/pci_ids.h"
#include "report/config_header.h"

namespace ferro::sim {
namespace {

// What pci.ids calls one function, looked up once for both of its entries.
struct FunctionNames {
  std::optional<std::string> vendor, device, class_name;
};

// A string member of an entry, or nothing.
const std::string* StringMember(const ReportJson& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<FunctionNames> NamesOf(const ReportJson& entry, const PciIds& ids) {
  const std::string* config = StringMember(entry, "config");
  if (!config) return std::nullopt;
  auto bytes = BytesFromHex(*config);
  if (!bytes) return std::nullopt;
  auto header = DecodeHeader(*bytes);
  if (!header) return std::nullopt;
  return FunctionNames{ids.Vendor(header->vendor), ids.Device(header->vendor, header->device),
                       ids.Class(header->class_base, header->class_sub, header->class_interface)};
}

// The names after the entry's other members, in the order vendor, device, class.
void Add(ReportJson& entry, const FunctionNames& names) {
  if (names.vendor) entry["vendor_name"] = *names.vendor;
  if (names.device) entry["device_name"] = *names.device;
  if (names.class_name) entry["class_name"] = *names.class_name;
}

}  // namespace

void AddPciNames(ReportJson& devices, ReportJson& pci, const PciIds& ids) {
  std::map<std::string, FunctionNames, std::less<>> by_bdf;
  for (ReportJson& entry : pci) {
    auto names = NamesOf(entry, ids);
    if (!names) continue;
    Add(entry, *names);
    // Comes after Add because the move empties `names`; a later entry with the same bdf replaces
    // the earlier one's names.
    if (const std::string* bdf = StringMember(entry, "bdf")) by_bdf.insert_or_assign(*bdf, std::move(*names));
  }
  for (ReportJson& device : devices) {
    const std::string* bdf = StringMember(device, "bdf");
    if (!bdf) continue;
    if (auto found = by_bdf.find(*bdf); found != by_bdf.end()) Add(device, found->second);
  }
}

// Vendor "A", device "B" and class "C" give "A B (C)"; a class name with neither of the others
// stands alone, without brackets.
std::string NamesText(const ReportJson& entry) {
  std::string text;
  for (const char* key : {"vendor_name", "device_name"}) {
    if (const std::string* name = StringMember(entry, key)) {
      if (!text.empty()) text += ' ';
      text += *name;
    }
  }
  if (const std::string* name = StringMember(entry, "class_name")) {
    if (text.empty()) {
      text = *name;
    } else {
      text += " (";
      text += *name;
      text += ')';
    }
  }
  return text;
}

}  // namespace ferro::sim
