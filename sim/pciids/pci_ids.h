// Names for PCI numbers from the system's pci.ids, the list pciutils keeps: vendors, devices
// and classes. Read at run time; without the file every lookup gives nothing and the numbers
// stand alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferro::sim {

// The list keeps the file's text and, from one pass over it on the first lookup, where each
// vendor's and each class's block of lines begins; a lookup reads only the blocks of the number
// it asks for. A run names a handful of functions, and the file has tens of thousands of lines.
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

  // No vendor and no class.
  bool empty() const;

 private:
  // A section's line: its key, where the line begins and where its block ends (the next line
  // under no tab that is neither a comment nor blank, or the end of the text). A class's key is
  // its number; any other line's is the key of its first four bytes as a vendor's number's
  // digits (see `DeviceLine`), and whether it is a vendor's line (a number and a name) is read
  // when it is looked up. Its name is cut out and the lines under it found then too: the index
  // is built for every section of the file, a run asks for a few. The same number may come more
  // than once; as in the file, a later entry wins. Offsets into the text, which a move of the
  // list may relocate.
  struct Block {
    uint32_t key;
    std::size_t line;
    std::size_t end;
  };
  // Reads the index once, on the first lookup, and in the same pass the devices of `vendor`,
  // the vendor that lookup asks about, if any: a run asks first about its host bridge, whose
  // vendor, the chipset's maker, has most of the run's functions and often one of the longest
  // blocks of the file (a quarter of it). Under the cache's lock.
  void IndexOnce(std::optional<uint16_t> vendor) const;
  std::string_view Text() const { return {bytes_.get(), size_}; }
  // Whether the block's line is the vendor's: its number and a name.
  bool IsVendor(const Block& block, uint16_t vendor) const;
  // The name on a block's line, and where the lines under it begin.
  std::string_view VendorName(const Block& block) const;
  std::string_view ClassName(const Block& block) const;
  std::size_t Body(const Block& block) const;
  // Room for the file's bytes, not cleared first: they are read over at once.
  void Hold(std::size_t size) {
    bytes_.reset(new char[size]);
    size_ = size;
  }
  // The blocks of one key, in the file's order.
  static std::pair<std::vector<Block>::const_iterator, std::vector<Block>::const_iterator> BlocksOf(
      const std::vector<Block>& blocks, uint32_t key);
  // Calls `line(tabs, text)` for each line of the block that begins at `body` under at most
  // `most_tabs` tabs, until the next vendor, class or other section begins.
  template <typename Visit>
  void ForEachLine(std::size_t body, std::size_t most_tabs, Visit line) const;

  // A vendor's device lines, found in its blocks on the first lookup, sorted by the key of
  // their number (lines of one number in the file's order: the last whole entry wins). The key
  // is the number's four digits as they stand, capitals made small, the first the highest byte:
  // it orders numbers as their values do, costs one load and no reading of digits, and a line
  // whose digits are no number is told apart when it is looked up.
  struct DeviceLine {
    uint32_t key;
    std::size_t line;  // after its tab
  };
  using Devices = std::vector<DeviceLine>;
  struct DeviceGatherer;
  static void SortDevices(Devices& devices);
  const Devices& DevicesOf(uint16_t vendor) const;

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  // Lookups may come from several threads; the index and the cache are behind a lock the list
  // owns, so that a list can still be moved.
  mutable bool indexed_ = false;
  mutable std::vector<Block> vendors_;
  mutable std::vector<Block> classes_;
  std::unique_ptr<std::mutex> cache_lock_ = std::make_unique<std::mutex>();
  mutable std::map<uint16_t, Devices> devices_;
};

// Where the system's list is looked for: $FERRO_PCI_IDS when set (so that a test can point at a
// list of its own, or at nothing), otherwise pciutils' places on Debian and elsewhere.
std::string PciIdsPath();

// The system's list, read once on first use; empty when there is none.
const PciIds& SystemPciIds();

}  // namespace ferro::sim
