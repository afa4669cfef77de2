/*
 * Turns the functions found on a machine into the YAML text of a scenario, plus notes on what was
 * left out or changed. The Writer's constructor decodes the headers and groups the functions by
 * bus; Write then picks the root bus and descends from it, with Bus handling the devices of one
 * bus, Function a single entry, and Bridge calling Bus again for the bus behind it. The set
 * visited_ keeps a bus from being written twice and shows at the end which ones were not reached.
 * Write moves the notes out, so a Writer serves for one call.
 */
#include "tools/scenario_writer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <set>

#include "pciids/pci_ids.h"
#include "render/html_text.h"
#include "report/config_header.h"

namespace ferro::sim {
namespace {

// What the scenario's model holds of Status: 66 MHz, fast back-to-back and DEVSEL timing.
// Error bits record past events, and the capabilities bit would point at a list the
// model does not build.
constexpr uint16_t kStatusKept = 0x06a0;
// Window sizes a scenario can give, in the bridge's granules.
constexpr uint64_t kLargestIoWindow = 0x10000;
constexpr uint64_t kLargestMemoryWindow = 0x80000000;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Bdf(const FoundFunction& f) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", f.bus, f.device, f.function);
  return text;
}

// A comment's text: on one line, whatever pci.ids holds.
std::string CommentText(std::string text) {
  for (char& c : text) {
    // A newline in the text would end the YAML comment and let the rest be read as part of the
    // scenario.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

class Writer {
 public:
  // The entries point into machine.functions and machine_ is a reference, so the found machine
  // must outlive the Writer and stay unchanged meanwhile.
  explicit Writer(const FoundMachine& machine) : machine_(machine) {
    for (const FoundFunction& f : machine.functions) {
      if (f.domain != 0) {
        skipped_domains_.insert(f.domain);
        continue;
      }
      auto header = DecodeHeader(f.config);
      // A vendor of 0xffff is what reading an absent function gives, and 0 is treated the same
      // way. These functions are dropped without a note.
      if (!header || header->vendor == 0xffff || header->vendor == 0) continue;
      by_bus_[f.bus].push_back({&f, *header});
    }
    for (auto& [bus, functions] : by_bus_) {
      // Bus relies on this order: the functions of one device must be neighbours, with function 0
      // first.
      std::sort(functions.begin(), functions.end(), [](const Entry& a, const Entry& b) {
        return a.found->device != b.found->device ? a.found->device < b.found->device
                                                  : a.found->function < b.found->function;
      });
    }
  }

  WrittenScenario Write() {
    WrittenScenario written;
    const unsigned root = RootBus();
    std::string& out = written.text;
    out += "# The machine as found in " + CommentText(machine_.source) + ".\n";
    out += "# Add slots (machine.slots: {number, bus, device}) and cards to play hot-plug events on it.\n";
    if (!machine_.sizes_known) {
      out += "# A dump does not hold BAR sizes: each BAR has the smallest size of its kind here\n"
             "# (ferrosim import --sysfs reads the sizes of this machine's own devices).\n";
    }
    out += "name: " + DoubleQuoted("imported: " + machine_.source) + "\n";
    out += "machine:\n";
    out += "  bus: " + std::to_string(root) + "\n";
    out += "  devices:\n";
    if (by_bus_.count(root)) Bus(out, root, 4);
    else out += "    []\n";
    out += "install:\n  ferrofilt: true\n";
    out += "events:\n  - boot\n";
    for (const auto& [bus, functions] : by_bus_) {
      // The set is complete only after the descent from the root bus has returned, so this pass
      // has to follow it.
      if (!visited_.count(bus)) {
        notes_.push_back("bus " + TwoHex(bus) + " (" + std::to_string(functions.size()) +
                         " functions) is not behind the root bus " + TwoHex(root) +
                         " or its bridges: left out (a scenario has one root bus)");
      }
    }
    for (unsigned domain : skipped_domains_) {
      char text[80];
      std::snprintf(text, sizeof text, "domain %04x left out: a scenario has one PCI segment", domain);
      notes_.push_back(text);
    }
    written.notes = std::move(notes_);
    return written;
  }

 private:
  struct Entry {
    const FoundFunction* found;
    ConfigHeader header;
  };

  static std::string TwoHex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
  }

  // The lowest bus that no bridge forwards to: where the host bridge's side of the hierarchy
  // starts.
  unsigned RootBus() const {
    std::set<unsigned> forwarded;
    for (const auto& [bus, functions] : by_bus_) {
      for (const Entry& e : functions) {
        // A secondary number that is not above the bridge's own bus does not count as forwarding.
        // A bridge on bus 0 with numbers 1 to 3 marks 1, 2 and 3; with functions on buses 0, 1 and
        // 0x80 the root is then 0, and Write notes bus 0x80 as left out.
        if (e.header.bridge && e.header.bridge->secondary > bus) {
          for (unsigned b = e.header.bridge->secondary; b <= e.header.bridge->subordinate && b < 256; ++b) {
            forwarded.insert(b);
          }
        }
      }
    }
    for (const auto& [bus, functions] : by_bus_) {
      if (!forwarded.count(bus)) return bus;
    }
    return by_bus_.empty() ? 0 : by_bus_.begin()->first;
  }

  void Bus(std::string& out, unsigned bus, int indent) {
    visited_.insert(bus);
    const std::vector<Entry>& functions = by_bus_[bus];
    for (std::size_t i = 0; i < functions.size(); ++i) {
      const Entry& first = functions[i];
      std::vector<const Entry*> others;
      std::size_t j = i + 1;
      for (; j < functions.size() && functions[j].found->device == first.found->device; ++j) {
        others.push_back(&functions[j]);
      }
      // Function 0 sorts first, so a first entry with another number means the device has none.
      // Here and at the end of the loop, i becomes j - 1 because ++i then lands on the next
      // device.
      if (first.found->function != 0) {
        notes_.push_back(Bdf(*first.found) + ": a device without function 0 is left out");
        i = j - 1;
        continue;
      }
      Function(out, first, indent, /*on_bus=*/true);
      if (!others.empty()) {
        out += std::string(indent + 2, ' ') + "functions:\n";
        for (const Entry* other : others) Function(out, *other, indent + 4, /*on_bus=*/false);
      } else if (first.header.multifunction) {
        // The header says there are more functions but none was found, so the flag is written out;
        // otherwise the functions list already shows it.
        out += std::string(indent + 2, ' ') + "multifunction: true\n";
      }
      i = j - 1;
    }
  }

  void Function(std::string& out, const Entry& e, int indent, bool on_bus) {
    const FoundFunction& f = *e.found;
    const ConfigHeader& h = e.header;
    const std::string pad(indent + 2, ' ');
    char at[16], id[16], cls[16];
    // An entry on a bus is placed by device and function, as in "1f.3". One in a functions list
    // gives only the function, "3", because it belongs to the device it is listed under.
    if (on_bus) {
      std::snprintf(at, sizeof at, "%02x.%x", f.device, f.function);
    } else {
      std::snprintf(at, sizeof at, "%x", f.function);
    }
    std::snprintf(id, sizeof id, "%04x:%04x", h.vendor, h.device);
    std::snprintf(cls, sizeof cls, "%02x%02x%02x", h.class_base, h.class_sub, h.class_interface);
    const PciIds& ids = SystemPciIds();
    std::string names;
    if (auto vendor = ids.Vendor(h.vendor)) names = *vendor;
    if (auto device = ids.Device(h.vendor, h.device)) names += (names.empty() ? "" : " ") + *device;
    out += std::string(indent, ' ') + "- at: " + DoubleQuoted(at) + "\n";
    out += pad + "id: " + DoubleQuoted(id) + (names.empty() ? "" : "  # " + CommentText(names)) + "\n";
    out += pad + "class: " + DoubleQuoted(cls) + "\n";
    if (h.revision) out += pad + "revision: " + Hex(h.revision) + "\n";
    if (h.header_type == 2) out += pad + "header: 2\n";
    if (h.command) out += pad + "command: " + Hex(h.command) + "\n";
    // Interrupt Disable is a Command bit newer devices implement; the model's default mask
    // leaves it out.
    if (h.command & ~0x03ffu) out += pad + "command_mask: " + Hex(0x03ffu | (h.command & 0x0400u)) + "\n";
    if (h.status & kStatusKept) out += pad + "status: " + Hex(h.status & kStatusKept) + "\n";
    std::string bars;
    for (const BarRegister& bar : h.bars) {
      auto size = f.bar_sizes.find(bar.index);
      // A known size is enough to keep a BAR whose address is 0; without one, a zero address drops
      // it.
      const bool sized = size != f.bar_sizes.end() && size->second > 0;
      if (!sized && bar.address == 0) continue;  // not implemented, or left unassigned
      const uint64_t smallest = bar.io ? 4 : 16;
      // Sizes are written as powers of two, rounded up: 0x300000 becomes 0x400000. When the size
      // is unknown, the smallest BAR of the kind stands in, 4 bytes for I/O and 16 for memory.
      uint64_t bytes = sized ? std::bit_ceil(size->second) : smallest;
      if (bytes < smallest) bytes = smallest;
      const char* kind = bar.io ? "io" : bar.prefetchable ? (bar.is_64 ? "prefetch64" : "prefetch")
                                                        : (bar.is_64 ? "mem64" : "mem");
      bars += std::string(bars.empty() ? "" : ", ") + kind + " " + Hex(bytes);
    }
    if (!bars.empty()) out += pad + "bars: [" + bars + "]\n";
    if (h.bridge) Bridge(out, f, *h.bridge, indent);
  }

  void Bridge(std::string& out, const FoundFunction& f, const BridgeHeader& b, int indent) {
    const std::string pad(indent + 2, ' ');
    out += pad + "bridge:\n";
    // The numbers are kept only if they lead to a higher bus that is not written yet. Each descent
    // thus goes to a higher number, so the recursion through Bus ends whatever the registers hold.
    // If two bridges on bus 0 both give secondary 2, the first gets the bus and the second a note.
    // A secondary of 0 passes without a note.
    const bool numbered = b.secondary > f.bus && b.subordinate >= b.secondary && !visited_.count(b.secondary);
    if (numbered) {
      out += pad + "  primary: " + std::to_string(b.primary) + "\n";
      out += pad + "  secondary: " + std::to_string(b.secondary) + "\n";
      out += pad + "  subordinate: " + std::to_string(b.subordinate) + "\n";
    } else if (b.secondary != 0) {
      notes_.push_back(Bdf(f) + ": bus numbers " + std::to_string(b.secondary) + "-" +
                       std::to_string(b.subordinate) + " left for the bus driver to assign (they do not fit below bus " +
                       std::to_string(f.bus) + ")");
    }
    Window(out, pad + "  io: ", b.io, 0x1000, kLargestIoWindow, f, "I/O");
    Window(out, pad + "  mem: ", b.memory, 0x100000, kLargestMemoryWindow, f, "memory");
    Window(out, pad + "  prefetch: ", b.prefetch, 0x100000, kLargestMemoryWindow, f, "prefetchable");
    if (numbered && by_bus_.count(b.secondary)) {
      out += pad + "  devices:\n";
      Bus(out, b.secondary, indent + 6);
    }
  }

  void Window(std::string& out, const std::string& key, const AddressWindow& window, uint64_t granule,
              uint64_t largest, const FoundFunction& f, const char* what) {
    uint64_t size = window.size();
    // Rounds up to whole granules: with a granule of 0x100000, 0x180000 becomes 0x200000. A size
    // of 0 stays 0 and is still written, as 0x0.
    size = (size + granule - 1) / granule * granule;
    if (size > largest) {
      notes_.push_back(Bdf(f) + ": its " + what + " window of " + Hex(size) + " is cut to " + Hex(largest) +
                       ", the largest a scenario gives");
      size = largest;
    }
    out += key + Hex(size) + "\n";
  }

  const FoundMachine& machine_;
  std::map<unsigned, std::vector<Entry>> by_bus_;
  std::set<unsigned> visited_;
  std::set<unsigned> skipped_domains_;
  std::vector<std::string> notes_;
};

}  // namespace

WrittenScenario WriteScenario(const FoundMachine& machine) { return Writer(machine).Write(); }

}  // namespace ferro::sim
