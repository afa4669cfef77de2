// Names for PCI numbers from the system's pci.ids, the list pciutils keeps: vendors, devices
// and classes. Read at run time; without the file every lookup gives nothing and the numbers
// stand alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ferro::sim {

class PciIds {
 public:
  // An empty list: every lookup gives nothing.
  PciIds() = default;
  // Parses the text of a pci.ids file. Lines it does not understand are passed over, as the
  // file grows new sections over time.
  static PciIds Parse(std::string_view text);
  // Reads the file; nothing when it cannot be read.
  static std::optional<PciIds> Load(const std::string& path);

  std::optional<std::string> Vendor(uint16_t vendor) const;
  std::optional<std::string> Device(uint16_t vendor, uint16_t device) const;
  // The most precise name there is: the sub class's with a programming interface other than 0
  // ("USB controller (XHCI)"), the sub class's ("PCI bridge"), or the base class's.
  std::optional<std::string> Class(uint8_t base, uint8_t sub, uint8_t interface) const;

  bool empty() const { return vendors_.empty() && classes_.empty(); }

 private:
  std::map<uint16_t, std::string> vendors_;
  std::map<uint32_t, std::string> devices_;     // vendor << 16 | device
  std::map<uint8_t, std::string> classes_;
  std::map<uint16_t, std::string> sub_classes_;  // base << 8 | sub
  std::map<uint32_t, std::string> interfaces_;   // base << 16 | sub << 8 | interface
};

// Where the system's list is looked for: $FERRO_PCI_IDS when set (so that a test can point at a
// list of its own, or at nothing), otherwise pciutils' places on Debian and elsewhere.
std::string PciIdsPath();

// The system's list, read once on first use; empty when there is none.
const PciIds& SystemPciIds();

}  // namespace ferro::sim
