// The end of the timeline: how the run left the machine.
#include <cstdio>
#include <map>
#include <vector>

#include "pcihw/registers.h"
#include "report/config_writes.h"
#include "report/timeline_parts.h"

#include "report/pci_names.h"

namespace ferro::sim::timeline {
namespace {

namespace reg = pcihw::reg;

// `digits` is a least width, not a limit: 0x1e0000000 with 8 still prints all nine digits. The
// longest text, "0x" and 16 digits, fits the buffer with its terminator.
std::string Hex(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Joins the levels in list order and adds a note in braces for a level whose extension is an
// object. The driver's name settles it for ferronote; other extensions are told apart by their
// Signature, and an unknown one is shown with a question mark.
std::string StackText(const ReportJson& stack) {
  static const ReportJson kNoExtension;
  std::string text;
  for (const ReportJson& level : stack) {
    if (!text.empty()) text += " < ";
    const std::string driver = Text(level["driver"]);
    text += driver + " " + Text(level["role"]) + " " + Text(level["object"]);
    // Read in place: the extension is the stack's largest member.
    auto member = level.find("extension");
    const ReportJson& extension = member != level.end() ? *member : kNoExtension;
    if (extension.is_object() && driver == "ferronote") {
      text += std::string(" {") + (extension["Started"].get<bool>() ? "started" : "not started") +
              (extension["HoldNewRequests"].get<bool>() ? ", holding" : "") + ", " +
              std::to_string(extension["PendingQueue"].size()) + " held}";
    } else if (extension.is_object()) {
      const std::string signature = Text(extension["Signature"]);
      if (signature == "HgpB") {
        text += " {" + std::to_string(extension["children"].size()) + " children}";
      } else if (signature == "HgpC") {
        std::string flags;
        for (const ReportJson& name : extension["DeviceFlags"]["names"]) {
          flags += (flags.empty() ? "" : " ") + Text(name);
        }
        text += " {" + (flags.empty() ? std::string("unclassified") : flags) + "}";
      } else {
        text += " {signature " + signature + "?}";
      }
    }
  }
  return text;
}

void PrintDevices(std::ostream& out, const ReportJson& devices) {
  out << "Device tree (stacks from the bottom)\n";
  std::map<int, int> depth;
  for (const ReportJson& device : devices) {
    const int parent = device.value("parent", 0);
    // Relies on parents being listed before their children: a parent not yet in `depth`, like
    // parent 0, leaves the node at level 0. Under a parent at level 1 a node gets level 2, so its
    // name is indented by 6 spaces and its stack by 10.
    const int level = parent && depth.count(parent) ? depth[parent] + 1 : 0;
    depth[device.value("node", 0)] = level;
    std::string line = std::string(2 + 2 * level, ' ') + Text(device["name"]) + "  ";
    if (const std::string names = NamesText(device); !names.empty()) line += names + "  ";
    line += Text(device["state"]);
    if (device.contains("problem")) {
      line += "  PROBLEM " + std::to_string(device["problem"].get<unsigned>()) + " (" +
              timeline::StatusOf(device["problem_status"]) + ")";
    }
    out << line << "\n" << std::string(6 + 2 * level, ' ') << StackText(device["stack"]) << "\n";
  }
}

// A bridge's forwarding window from its base and limit registers; "off" when base > limit.
std::string Window(uint64_t base, uint64_t limit, int digits) {
  if (base > limit) return "off";
  return Hex(base, digits) + "-" + Hex(limit, digits);
}

std::string BridgeText(const pcihw::ConfigBytes& c) {
  std::string text = "  buses " + std::to_string(c[reg::kPrimaryBus]) + "/" +
                     std::to_string(c[reg::kSecondaryBus]) + "-" +
                     std::to_string(c[reg::kSubordinateBus]);
  // The register's high four bits are address bits 15-12; the low four tell the addressing type
  // and are masked off. The 16-bit register at 0x30 supplies bits 31-16. A register of 0xE1 with a
  // zero upper half gives 0xE000.
  const uint64_t io_base = (c[reg::kIoBase] & 0xF0u) << 8 |
                           uint64_t{RegisterValue(c, 0x30, 2)} << 16;
  // The limit names the last 4 KB block, so its low 12 bits are filled with ones: 0xE1 gives
  // 0xEFFF. Equal base and limit registers therefore make a 4 KB window, not an empty one.
  const uint64_t io_limit = ((c[reg::kIoLimit] & 0xF0u) << 8 | 0xFFF) |
                            uint64_t{RegisterValue(c, 0x32, 2)} << 16;
  const uint64_t mem_base = uint64_t{RegisterValue(c, reg::kMemoryBase, 2) & 0xFFF0u} << 16;
  // Same rule in 1 MB blocks: 0xFEB0 in both registers gives 0xfeb00000-0xfebfffff.
  const uint64_t mem_limit =
      uint64_t{RegisterValue(c, reg::kMemoryLimit, 2) & 0xFFF0u} << 16 | 0xFFFFF;
  // The upper half is widened to 64 bits before the shift, since shifting a uint32_t by 32 is
  // undefined.
  const uint64_t pf_base = uint64_t{RegisterValue(c, reg::kPrefetchBase, 2) & 0xFFF0u} << 16 |
                           uint64_t{RegisterValue(c, reg::kPrefetchBaseUpper, 4)} << 32;
  const uint64_t pf_limit =
      (uint64_t{RegisterValue(c, reg::kPrefetchLimit, 2) & 0xFFF0u} << 16 | 0xFFFFF) |
      uint64_t{RegisterValue(c, reg::kPrefetchLimitUpper, 4)} << 32;
  text += "  io " + Window(io_base, io_limit, 4) + "  mem " + Window(mem_base, mem_limit, 8) +
          "  pref " + Window(pf_base, pf_limit, 8);
  return text;
}

// Lists the BARs that hold an address; one whose address bits are all zero is left out.
std::string BarsText(const pcihw::ConfigBytes& c, unsigned count) {
  std::string text;
  for (unsigned index = 0; index < count; ++index) {
    const uint32_t value = RegisterValue(c, reg::kBar0 + 4 * index, 4);
    if (value & reg::kBarIoSpace) {
      if (value & ~3u) text += "  BAR" + std::to_string(index) + " io " + Hex(value & ~3u, 4);
      continue;
    }
    uint64_t address = value & ~0xFull;
    // A 64-bit BAR takes the next register as its upper half: 0xE000000C followed by 0x00000001
    // prints as one prefetchable BAR at 0x1e0000000. The last BAR has no next register within
    // `count`, so it is read as 32 bits whatever its type bits say.
    const bool wide = (value & 0x6) == reg::kBarMemoryType64 && index + 1 < count;
    if (wide) address |= uint64_t{RegisterValue(c, reg::kBar0 + 4 * (index + 1), 4)} << 32;
    if (address) {
      text += "  BAR" + std::to_string(index) + ((value & reg::kBarPrefetchable) ? " pref " : " mem ") +
              Hex(address, 8);
    }
    // Done even when the address was zero, or the upper half would be decoded as a BAR of its own.
    if (wide) ++index;
  }
  return text;
}

// Depths are learned while printing, so a bridge has to be listed before the functions behind it;
// a bus with no bridge seen yet is printed at depth 0. The entries of one bus should stand
// together, as each change of bus prints a heading.
void PrintPci(std::ostream& out, const ReportJson& pci) {
  out << "PCI hierarchy\n";
  // A bus sits one level below the bridge whose secondary bus it is.
  std::map<unsigned, int> bus_depth;
  // Above any number two hex digits can give, so the first entry printed always brings its bus
  // heading.
  unsigned current_bus = 0x100;
  for (const ReportJson& entry : pci) {
    const std::string bdf = Text(entry["bdf"]);
    auto config = ConfigOf(TextView(entry["config"]));
    // An entry whose configuration bytes are malformed is passed over without a line, and if it is
    // a bridge, the bus behind it gets no depth from it.
    if (!config || bdf.size() < 2) continue;
    const pcihw::ConfigBytes& c = *config;
    const unsigned bus = static_cast<unsigned>(std::stoul(bdf.substr(0, 2), nullptr, 16));
    const int depth = bus_depth.count(bus) ? bus_depth[bus] : 0;
    if (bus != current_bus) {
      out << std::string(2 + 2 * depth, ' ') << "bus " << bdf.substr(0, 2) << "\n";
      current_bus = bus;
    }
    // Bit 7 marks a multi-function device and says nothing of the layout; left in, 0x81 would
    // match neither header type below.
    const uint8_t header = c[reg::kHeaderType] & 0x7F;
    char ids[48];
    std::snprintf(ids, sizeof ids, "%04x:%04x %06x", RegisterValue(c, reg::kVendorId, 2),
                  RegisterValue(c, reg::kDeviceId, 2), RegisterValue(c, reg::kClassCode, 3));
    const uint16_t command = static_cast<uint16_t>(RegisterValue(c, reg::kCommand, 2));
    std::string line = std::string(4 + 2 * depth, ' ') + bdf + " " + ids;
    if (entry.contains("slot")) line += " slot " + std::to_string(entry["slot"].get<unsigned>());
    const std::string power = Text(entry["power"]);
    if (!power.empty() && power != "D0") line += " " + power;
    if (const std::string names = NamesText(entry); !names.empty()) line += "  " + names;
    line += "  Command " + Hex(command, 4) + " [" + CommandBits(command) + "]";
    if (header == reg::kHeaderBridge) {
      line += BridgeText(c) + BarsText(c, reg::kType1BarCount);
      bus_depth[c[reg::kSecondaryBus]] = depth + 1;
    } else if (header == reg::kHeaderDevice) {
      line += BarsText(c, reg::kType0BarCount);
    }
    out << line << "\n";
  }
}

void PrintPool(std::ostream& out, const ReportJson& pool, const ReportJson& devices) {
  out << "Pool still allocated\n";
  const ReportJson& outstanding = pool["outstanding"];
  if (outstanding.empty()) out << "  (none)\n";
  const std::map<std::string, std::string> nodes = NodesOfObjects(devices);
  for (const ReportJson& usage : outstanding) {
    const std::size_t count = usage["count"].get<std::size_t>();
    out << "  " << Text(usage["tag"]) << "  " << Text(usage["type"]) << "  " << count
        << (count == 1 ? " block, " : " blocks, ") << usage["bytes"].get<std::size_t>() << " bytes";
    std::string holders;
    for (const ReportJson& holder : usage["held_by"]) {
      holders += (holders.empty() ? "" : ", ") + PoolHolderText(Text(holder), nodes);
    }
    // Each holder counts as one block: with five blocks and two holders, the line names the two
    // and ends "3 held by nothing live". The test against `count` also keeps the unsigned
    // subtraction from wrapping.
    const std::size_t held = usage["held_by"].size();
    if (held) out << "; held by " << holders;
    if (held && held < count) out << "; " << count - held << " held by nothing live";
    if (!held) out << "; held by nothing live";
    out << "\n";
  }
  for (const ReportJson& fault : pool["injected_failures"]) {
    const ReportJson& fired = fault["fired"];
    // The step shown here is the fault's own; each hit below carries the step it fired in.
    out << "  fault [" << fault["step"].get<int>() << "] " << Text(fault["fault"]) << ": ";
    if (fired.empty()) {
      out << "never fired\n";
      continue;
    }
    out << "fired " << fired.size() << (fired.size() == 1 ? " time" : " times") << "\n";
    for (const ReportJson& hit : fired) {
      const std::string driver = Text(hit["driver"]);
      out << "    [" << hit["step"].get<int>() << "] against "
          << (driver.empty() ? std::string("the platform") : driver);
      if (!Text(hit["routine"]).empty()) out << " in " << Text(hit["routine"]);
      if (!Text(hit["call_site"]).empty()) out << " at " << Text(hit["call_site"]);
      out << "\n";
    }
  }
}

}  // namespace

// The pool part gets the devices as well, to put node names beside its holders' addresses.
void PrintSummary(std::ostream& out, const ReportJson& report) {
  PrintDevices(out, report["devices"]);
  out << "\n";
  PrintPci(out, report["pci"]);
  out << "\n";
  PrintPool(out, report["pool"], report["devices"]);
  out << "\n" << ClosingLine(report) << "\n";
}

}  // namespace ferro::sim::timeline
