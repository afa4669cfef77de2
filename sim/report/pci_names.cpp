#include "report/pci_names.h"

#include <map>

#include "pciids/pci_ids.h"
#include "report/config_header.h"

namespace ferro::sim {

void AddPciNames(ReportJson& devices, ReportJson& pci, const PciIds& ids) {
  std::map<std::string, ReportJson> names;
  for (ReportJson& entry : pci) {
    if (!entry.contains("config") || !entry["config"].is_string()) continue;
    auto bytes = BytesFromHex(entry["config"].get<std::string>());
    if (!bytes) continue;
    auto header = DecodeHeader(*bytes);
    if (!header) continue;
    ReportJson found = ReportJson::object();
    if (auto vendor = ids.Vendor(header->vendor)) found["vendor_name"] = *vendor;
    if (auto device = ids.Device(header->vendor, header->device)) found["device_name"] = *device;
    if (auto name = ids.Class(header->class_base, header->class_sub, header->class_interface)) {
      found["class_name"] = *name;
    }
    for (const auto& [key, value] : found.items()) entry[key] = value;
    if (entry.contains("bdf")) names[entry["bdf"].get<std::string>()] = std::move(found);
  }
  for (ReportJson& device : devices) {
    if (!device.contains("bdf")) continue;
    auto found = names.find(device["bdf"].get<std::string>());
    if (found == names.end()) continue;
    for (const auto& [key, value] : found->second.items()) device[key] = value;
  }
}

std::string NamesText(const ReportJson& entry) {
  std::string text;
  for (const char* key : {"vendor_name", "device_name"}) {
    if (entry.contains(key) && entry[key].is_string()) {
      text += (text.empty() ? "" : " ") + entry[key].get<std::string>();
    }
  }
  if (entry.contains("class_name") && entry["class_name"].is_string()) {
    const std::string name = entry["class_name"].get<std::string>();
    text += text.empty() ? name : " (" + name + ")";
  }
  return text;
}

}  // namespace ferro::sim
