/*
 * Decodes the first 64 bytes of a PCI configuration space into plain numbers, and turns hex text
 * into bytes and address windows into text. Decoding checks the length once, then the header type
 * decides how many BARs are read and whether bridge windows follow. The small readers below rely
 * on that one check and have no bounds test of their own. Windows keep inclusive limits
 * throughout, so a limit below its base means closed.
 */
#include "report/config_header.h"

#include <cstdio>

#include "pcihw/registers.h"
#include "scenario/hex_text.h"

namespace ferro::sim {
namespace {

namespace reg = pcihw::reg;

// Configuration space is little-endian: bytes 86 80 read as 0x8086. The caller must make sure that
// at + 1 lies inside the span.
uint16_t U16(std::span<const uint8_t> c, uint32_t at) { return static_cast<uint16_t>(c[at] | c[at + 1] << 8); }
uint32_t U32(std::span<const uint8_t> c, uint32_t at) {
  return static_cast<uint32_t>(U16(c, at)) | static_cast<uint32_t>(U16(c, at + 2)) << 16;
}

std::vector<BarRegister> Bars(std::span<const uint8_t> c, int count) {
  std::vector<BarRegister> bars;
  for (int i = 0; i < count; ++i) {
    const uint32_t value = U32(c, reg::kBar0 + 4 * i);
    BarRegister bar;
    bar.index = i;
    if (value & reg::kBarIoSpace) {
      bar.io = true;
      bar.address = value & ~uint32_t{0x3};
    } else {
      bar.prefetchable = (value & reg::kBarPrefetchable) != 0;
      // A 64-bit BAR needs a following register for its upper half, so the last register of the
      // header is never treated as one.
      bar.is_64 = (value & 0x6) == reg::kBarMemoryType64 && i + 1 < count;
      bar.address = value & ~uint32_t{0xf};
      if (bar.is_64) bar.address |= static_cast<uint64_t>(U32(c, reg::kBar0 + 4 * (i + 1))) << 32;
    }
    bars.push_back(bar);
    // Skips the upper half, which is no BAR of its own. With BAR0 = 0xe000000c and BAR1 = 0x1, the
    // one entry has index 0 and address 0x1e0000000, and the next entry has index 2.
    if (bar.is_64) ++i;
  }
  return bars;
}

BridgeHeader Bridge(std::span<const uint8_t> c) {
  BridgeHeader bridge;
  bridge.primary = c[reg::kPrimaryBus];
  bridge.secondary = c[reg::kSecondaryBus];
  bridge.subordinate = c[reg::kSubordinateBus];
  // I/O: 4K granules; a 32-bit form carries the upper halves at 0x30 and 0x32.
  const uint8_t io_base = c[reg::kIoBase], io_limit = c[reg::kIoLimit];
  // The base register's low bits choose the form for both ends. The upper half of the limit is
  // read only when the base says 32-bit.
  const bool io_32 = (io_base & 0xf) == 1;
  bridge.io.base = static_cast<uint64_t>(io_base & 0xf0) << 8 | (io_32 ? static_cast<uint64_t>(U16(c, 0x30)) << 16 : 0);
  // The low 12 bits of a limit are implied ones: base 0x10 and limit 0x20 give 0x1000-0x2fff. Base
  // 0xf0 with limit 0x00 gives 0xf000 and 0xfff, a closed window.
  bridge.io.limit = (static_cast<uint64_t>(io_limit & 0xf0) << 8 | 0xfff) |
                    (io_32 ? static_cast<uint64_t>(U16(c, 0x32)) << 16 : 0);
  // Memory: 1M granules.
  bridge.memory.base = static_cast<uint64_t>(U16(c, reg::kMemoryBase) & 0xfff0) << 16;
  // The limit covers its whole last megabyte: 0xe010 becomes 0xe01fffff.
  bridge.memory.limit = static_cast<uint64_t>(U16(c, reg::kMemoryLimit) & 0xfff0) << 16 | 0xfffff;
  const uint16_t pf_base = U16(c, reg::kPrefetchBase), pf_limit = U16(c, reg::kPrefetchLimit);
  bridge.prefetch_64 = (pf_base & 0xf) == 1;
  bridge.prefetch.base = static_cast<uint64_t>(pf_base & 0xfff0) << 16;
  bridge.prefetch.limit = static_cast<uint64_t>(pf_limit & 0xfff0) << 16 | 0xfffff;
  if (bridge.prefetch_64) {
    bridge.prefetch.base |= static_cast<uint64_t>(U32(c, reg::kPrefetchBaseUpper)) << 32;
    bridge.prefetch.limit |= static_cast<uint64_t>(U32(c, reg::kPrefetchLimitUpper)) << 32;
  }
  return bridge;
}

}  // namespace

std::optional<ConfigHeader> DecodeHeader(std::span<const uint8_t> c) {
  if (c.size() < 64) return std::nullopt;
  ConfigHeader header;
  header.vendor = U16(c, reg::kVendorId);
  header.device = U16(c, reg::kDeviceId);
  header.command = U16(c, reg::kCommand);
  header.status = U16(c, reg::kStatus);
  header.revision = c[reg::kRevisionId];
  header.class_interface = c[reg::kClassCode];
  header.class_sub = c[reg::kClassCode + 1];
  header.class_base = c[reg::kClassCode + 2];
  header.header_type = c[reg::kHeaderType] & 0x7f;
  header.multifunction = (c[reg::kHeaderType] & reg::kMultiFunction) != 0;
  // A header of another type, such as CardBus, keeps its common fields but gets no BARs and no
  // bridge.
  if (header.header_type == reg::kHeaderDevice) {
    header.bars = Bars(c, reg::kType0BarCount);
  } else if (header.header_type == reg::kHeaderBridge) {
    header.bars = Bars(c, reg::kType1BarCount);
    header.bridge = Bridge(c);
  }
  return header;
}

std::optional<std::vector<uint8_t>> BytesFromHex(std::string_view hex) {
  // An odd length or a single bad digit rejects the whole text. Empty text is valid and gives an
  // empty vector, which is not the same as nothing.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = scenario::HexDigit(hex[2 * i]);
    const int low = scenario::HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::string WindowText(const AddressWindow& window) {
  if (!window.open()) return "closed";
  char text[48];
  std::snprintf(text, sizeof text, "0x%llx-0x%llx", static_cast<unsigned long long>(window.base),
                static_cast<unsigned long long>(window.limit));
  return text;
}

}  // namespace ferro::sim
