/*
 * Turns the extension of a driver device object into JSON for the report, or into a short view of
 * a child filter. FilterExtensionJson reads the leading signature first and uses it to choose
 * between the bus and child layouts. Pointers are resolved through ArenaObject, and a null result
 * ends the path instead of being dereferenced. One flag table serves the short names and the
 * wording, so both agree on which bits are known.
 */
#include "report/filter_extension.h"

#include <cstdio>
#include <map>
#include <set>

#include "kernel/arena.h"
#include "kernel/iomgr.h"
#include "kernel/pnp.h"
#include "report/arena_view.h"
#include "report/hex.h"
// Last: the driver's header brings the driver-side names of the wide formatting routines.
#include "hotp.h"

namespace ferro::sim {
namespace {

std::string Address(const void* pointer) { return PointerText(pointer); }

// Reads the signature from its lowest byte up, the order a little-endian machine stores it in
// memory: 0x42706748 gives 0x48, 0x67, 0x70, 0x42, which is "HgpB".
std::string SignatureText(ULONG signature) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(signature >> (8 * i));
    // Bytes outside printable ASCII become dots, so a damaged signature still gives four
    // characters. The test holds whether char is signed or not: a byte of 0x80 or more is either
    // negative or above 0x7f.
    text[i] = c >= 0x20 && c < 0x7f ? c : '.';
  }
  return text;
}

ReportJson BusExtension(const HOTP_BUS_EXTENSION& e, bool whole) {
  // The child list by NextChildDevice, each entry the child filter's device object and its
  // extension (what the list links).
  ReportJson children = ReportJson::array();
  // Addresses already listed. A corrupted list can link back on itself, and without this set the
  // walk would never end.
  std::set<const void*> seen;
  const void* next = e.ChildDevice;
  while (next) {
    const auto* extension = ArenaObject<HOTP_CHILD_EXTENSION>(next);
    // The address is checked before it is recorded or read. A list A, B, A yields plain entries
    // for A and B, then a third entry for A that carries the error.
    if (!extension || !seen.insert(next).second) {
      children.push_back(JsonObject("extension", Address(next), "error",
                                    extension ? "the list comes back to this entry" : "not a valid address"));
      break;
    }
    // An extension with no device object found for it is still listed, with a null object, and the
    // walk goes on.
    const PDEVICE_OBJECT device = kernel::DeviceOfExtension(next);
    children.push_back(JsonObject("extension", Address(next), "object",
                                  device ? ReportJson(Address(device)) : ReportJson(nullptr)));
    next = extension->NextChildDevice;
  }
  if (!whole) return JsonObject("Signature", SignatureText(e.Signature), "children", std::move(children));
  // ChildDeviceCount is the driver's own field, not the length of the walk above, so the report
  // can show the two disagreeing.
  return JsonObject("Signature", SignatureText(e.Signature),
                    "LowerDevice", Address(e.LowerDevice),
                    "FastMutex", Address(e.FastMutex),
                    "ChildDevice", Address(e.ChildDevice),
                    "ChildDeviceCount", e.ChildDeviceCount,
                    "Self", Address(e.Self),
                    "BusPdo", Address(e.BusPdo),
                    "children", std::move(children));
}

// Keeps leading zeros, which HexNumber would drop: 0x1a becomes "0x001a". The longest result is
// six characters and the terminator, so it fits the buffer.
std::string IdText(USHORT id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", id);
  return text;
}

// The flags are built first because both forms carry them; just one of the two returns runs, so
// each may move them.
ReportJson ChildExtension(const HOTP_CHILD_EXTENSION& e, bool whole) {
  ReportJson flags = JsonObject("value", e.DeviceFlags, "names", DeviceFlagNames(e.DeviceFlags));
  if (!whole) return JsonObject("Signature", SignatureText(e.Signature), "DeviceFlags", std::move(flags));
  return JsonObject("Signature", SignatureText(e.Signature),
                    "LowerDevice", Address(e.LowerDevice),
                    "BusInterface", JsonObject("Size", e.BusInterface.Size,
                                               "Version", e.BusInterface.Version,
                                               "Context", Address(e.BusInterface.Context)),
                    "BusExtension", Address(e.BusExtension),
                    "NextChildDevice", Address(e.NextChildDevice),
                    "ChildPdo", Address(e.ChildPdo),
                    "BusNumber", e.BusNumber,
                    "UINumber", e.UINumber,
                    "DeviceFlags", std::move(flags),
                    "VendorId", IdText(e.VendorId),
                    "DeviceId", IdText(e.DeviceId));
}

}  // namespace

namespace {

// Each DeviceFlags value by its name in the driver and in words.
struct DeviceFlag {
  uint32_t bit;
  const char* name;
  const char* words;
};
// Names come out in table order, so a new flag belongs at its place by bit. Until it is listed
// here, its bit shows up in the hex remainder.
constexpr DeviceFlag kDeviceFlags[] = {
    {HOTP_DEVICE_AT_BOOT, "AT_BOOT", "present at boot"},
    {HOTP_DEVICE_HOT_ADDED, "HOT_ADDED", "hot-added"},
    {HOTP_DEVICE_PROGRAMMED, "PROGRAMMED", "programmed"},
    {HOTP_DEVICE_PCI_PCI_BRIDGE, "PCI_PCI_BRIDGE", "PCI-to-PCI bridge"},
    {HOTP_DEVICE_HOST_PCI_BRIDGE, "HOST_PCI_BRIDGE", "host bridge"},
};

// Gathers the bits the table knows while it collects names, so that whatever is left over can be
// told apart afterwards.
std::vector<std::string> FlagNames(uint32_t flags, bool words) {
  std::vector<std::string> names;
  uint32_t known = 0;
  for (const DeviceFlag& flag : kDeviceFlags) {
    known |= flag.bit;
    if (flags & flag.bit) names.emplace_back(words ? flag.words : flag.name);
  }
  // Unknown bits are joined into one number, not split: two stray bits 0x100 and 0x200 would give
  // a single "0x300".
  if (flags & ~known) names.push_back(HexNumber(flags & ~known));
  return names;
}

}  // namespace

std::vector<std::string> DeviceFlagNames(uint32_t flags) { return FlagNames(flags, false); }

std::string DeviceFlagWords(uint32_t flags) {
  // Zero matches no table entry and would otherwise give an empty string.
  if (flags == 0) return "not classified";
  std::string text;
  for (const std::string& words : FlagNames(flags, true)) text += (text.empty() ? "" : ", ") + words;
  return text;
}

// The signature is compared only after the extension has been resolved, and a bus filter's
// extension fails that comparison. The view copies the field values, so it does not follow later
// changes in the extension.
std::optional<ChildFilterView> ChildFilterViewOf(PDEVICE_OBJECT device, const std::string& node) {
  if (!device) return std::nullopt;
  const auto* child = ArenaObject<HOTP_CHILD_EXTENSION>(device->DeviceExtension);
  if (!child || child->Signature != HOTP_CHILD_SIGNATURE) return std::nullopt;
  return ChildFilterView{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(device)), node,
                         child->DeviceFlags, child->VendorId, child->DeviceId};
}

ReportJson FilterExtensionJson(PDEVICE_OBJECT device, bool whole) {
  const auto* common = ArenaObject<HOTP_COMMON_EXTENSION>(device ? device->DeviceExtension : nullptr);
  // Becomes JSON null, which sets "no extension to show" apart from the object with an error
  // returned at the end.
  if (!common) return nullptr;
  if (common->Signature == HOTP_BUS_SIGNATURE) {
    // The address is resolved again as the full type, since the common part was enough only for
    // the signature. A null result here falls through to the last return.
    if (const auto* bus = ArenaObject<HOTP_BUS_EXTENSION>(common)) return BusExtension(*bus, whole);
  } else if (common->Signature == HOTP_CHILD_SIGNATURE) {
    if (const auto* child = ArenaObject<HOTP_CHILD_EXTENSION>(common)) return ChildExtension(*child, whole);
  }
  // Neither kind: the signature alone shows what the driver left there.
  return JsonObject("Signature", SignatureText(common->Signature), "error", "unknown signature");
}

}  // namespace ferro::sim
