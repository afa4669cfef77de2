/*
 * Turns the raw bytes of a driver's resource requirements list into report JSON. The real size of
 * the buffer, not the size or the counts stored in it, bounds the reads. ParseRequirements walks
 * the bytes with one running offset, because lists vary in length and each starts where the
 * descriptors of the one before end. Descriptor turns each entry, copied out of the buffer first,
 * into an object. A walk that breaks off keeps what it has parsed and adds an error.
 */
#include "report/requirements.h"

#include <cstring>

#include "kapi/kernel.h"
#include "report/hex.h"
#include "report/names.h"

namespace ferro::sim {
namespace {

// The structures end in one-element arrays, so sizeof would count a first list or descriptor that
// may not be there; offsetof stops just before it.
constexpr std::size_t kHeaderBytes = offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List);
constexpr std::size_t kListHeaderBytes = offsetof(IO_RESOURCE_LIST, Descriptors);
constexpr std::size_t kDescriptorBytes = sizeof(IO_RESOURCE_DESCRIPTOR);

template <class T>
T ReadAt(std::span<const uint8_t> bytes, std::size_t offset) {
  // Copied rather than cast, since a byte span promises no alignment for T. The caller must have
  // checked that all of T lies within the span.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

uint64_t Address(const PHYSICAL_ADDRESS& address) {
  return static_cast<uint64_t>(address.QuadPart);
}

ReportJson Descriptor(const IO_RESOURCE_DESCRIPTOR& d) {
  // A field that the descriptor's type does not have stays null in the report. `data` is filled,
  // and its key added, only for types without a case of their own.
  ReportJson length, alignment, minimum, maximum, data;
  switch (d.Type) {
    case CmResourceTypePort:
    case CmResourceTypeMemory:
      length = HexNumber(d.u.Generic.Length);
      alignment = HexNumber(d.u.Generic.Alignment);
      minimum = HexNumber(Address(d.u.Generic.MinimumAddress));
      maximum = HexNumber(Address(d.u.Generic.MaximumAddress));
      break;
    case CmResourceTypeInterrupt:
      minimum = HexNumber(d.u.Interrupt.MinimumVector);
      maximum = HexNumber(d.u.Interrupt.MaximumVector);
      break;
    case CmResourceTypeDma:
      minimum = HexNumber(d.u.Dma.MinimumChannel);
      maximum = HexNumber(d.u.Dma.MaximumChannel);
      break;
    case CmResourceTypeBusNumber:
      length = HexNumber(d.u.BusNumber.Length);
      minimum = HexNumber(d.u.BusNumber.MinBusNumber);
      maximum = HexNumber(d.u.BusNumber.MaxBusNumber);
      break;
    default:
      data = ReportJson::array();
      for (ULONG word : d.u.DevicePrivate.Data) data.push_back(HexNumber(word));
      break;
  }
  ReportJson out = JsonObject("option", HexNumber(d.Option), "type", ResourceTypeName(d.Type), "share",
                              ShareName(d.ShareDisposition), "flags", HexNumber(d.Flags), "length",
                              std::move(length), "alignment", std::move(alignment), "minimum",
                              std::move(minimum), "maximum", std::move(maximum));
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

}  // namespace

ReportJson ParseRequirements(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  ReportJson out;
  if (bytes.size() < kHeaderBytes) {
    out["error"] = "only " + std::to_string(bytes.size()) + " bytes, shorter than the header";
    out["bytes"] = HexBytes(bytes);
    return out;
  }
  // Reported as the driver stored it; the walk neither uses it nor compares it with the buffer's
  // size.
  out["list_size"] = ReadAt<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, ListSize));
  out["interface_type"] =
      InterfaceTypeName(ReadAt<LONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, InterfaceType)));
  out["bus_number"] = ReadAt<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, BusNumber));
  out["slot_number"] = ReadAt<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, SlotNumber));
  const ULONG lists =
      ReadAt<ULONG>(bytes, offsetof(IO_RESOURCE_REQUIREMENTS_LIST, AlternativeLists));

  ReportJson alternatives = ReportJson::array();
  std::string error;
  std::size_t offset = kHeaderBytes;
  for (ULONG list = 0; list < lists && error.empty(); ++list) {
    if (offset + kListHeaderBytes > bytes.size()) {
      error = "alternative list " + std::to_string(list) + " runs past the end at byte " +
              std::to_string(offset);
      break;
    }
    const ULONG count = ReadAt<ULONG>(bytes, offset + offsetof(IO_RESOURCE_LIST, Count));
    offset += kListHeaderBytes;
    ReportJson descriptors = ReportJson::array();
    for (ULONG index = 0; index < count; ++index) {
      // With a 32-byte header, an 8-byte list header and 32-byte descriptors, two descriptors need
      // 104 bytes. Given 80, descriptor 0 is read at 40, but descriptor 1 at 72 does not fit, and
      // the error names byte 72. A huge count therefore costs no more than the bytes present.
      if (offset + kDescriptorBytes > bytes.size()) {
        error = "descriptor " + std::to_string(index) + " of alternative list " +
                std::to_string(list) + " runs past the end at byte " + std::to_string(offset);
        break;
      }
      descriptors.push_back(Descriptor(ReadAt<IO_RESOURCE_DESCRIPTOR>(bytes, offset)));
      offset += kDescriptorBytes;
    }
    // A list cut short is still added with the descriptors read so far; the loop condition then
    // ends the walk.
    alternatives.push_back(std::move(descriptors));
  }
  out["alternatives"] = std::move(alternatives);
  if (!error.empty()) out["error"] = error;
  out["bytes"] = HexBytes(bytes);
  return out;
}

}  // namespace ferro::sim
