#include "report/config_writes.h"

#include <algorithm>
#include <cstdio>

#include "pcihw/registers.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

namespace reg = pcihw::reg;

struct Register {
  uint32_t offset;
  uint32_t width;
  const char* name;
};

constexpr Register kCommon[] = {
    {reg::kVendorId, 2, "Vendor ID"},        {reg::kDeviceId, 2, "Device ID"},
    {reg::kCommand, 2, "Command"},           {reg::kStatus, 2, "Status"},
    {reg::kRevisionId, 1, "Revision ID"},    {reg::kClassCode, 3, "Class Code"},
    {reg::kCacheLineSize, 1, "Cache Line Size"}, {reg::kLatencyTimer, 1, "Latency Timer"},
    {reg::kHeaderType, 1, "Header Type"},    {reg::kBist, 1, "BIST"},
    {reg::kInterruptLine, 1, "Interrupt Line"}, {reg::kInterruptPin, 1, "Interrupt Pin"},
};

constexpr Register kDevice[] = {
    {0x10, 4, "BAR0"}, {0x14, 4, "BAR1"}, {0x18, 4, "BAR2"}, {0x1C, 4, "BAR3"},
    {0x20, 4, "BAR4"}, {0x24, 4, "BAR5"}, {0x28, 4, "CardBus CIS Pointer"},
    {reg::kSubsystemVendorId, 2, "Subsystem Vendor ID"}, {reg::kSubsystemId, 2, "Subsystem ID"},
    {0x30, 4, "Expansion ROM"}, {0x34, 1, "Capabilities Pointer"}, {0x3E, 1, "Min Grant"},
    {0x3F, 1, "Max Latency"},
};

constexpr Register kBridge[] = {
    {0x10, 4, "BAR0"},
    {0x14, 4, "BAR1"},
    {reg::kPrimaryBus, 1, "Primary Bus"},
    {reg::kSecondaryBus, 1, "Secondary Bus"},
    {reg::kSubordinateBus, 1, "Subordinate Bus"},
    {reg::kSecondaryLatency, 1, "Secondary Latency Timer"},
    {reg::kIoBase, 1, "I/O Base"},
    {reg::kIoLimit, 1, "I/O Limit"},
    {reg::kSecondaryStatus, 2, "Secondary Status"},
    {reg::kMemoryBase, 2, "Memory Base"},
    {reg::kMemoryLimit, 2, "Memory Limit"},
    {reg::kPrefetchBase, 2, "Prefetchable Base"},
    {reg::kPrefetchLimit, 2, "Prefetchable Limit"},
    {reg::kPrefetchBaseUpper, 4, "Prefetchable Base Upper"},
    {reg::kPrefetchLimitUpper, 4, "Prefetchable Limit Upper"},
    {0x30, 2, "I/O Base Upper"},
    {0x32, 2, "I/O Limit Upper"},
    {0x34, 1, "Capabilities Pointer"},
    {0x38, 4, "Expansion ROM"},
    {reg::kBridgeControl, 2, "Bridge Control"},
};

constexpr Register kCardBus[] = {
    {0x10, 4, "CardBus Socket Base"}, {0x14, 1, "Capabilities Offset"},
    {0x16, 2, "Secondary Status"},    {0x18, 1, "PCI Bus"},
    {0x19, 1, "CardBus Bus"},         {0x1A, 1, "Subordinate Bus"},
    {0x1B, 1, "CardBus Latency Timer"}, {0x1C, 4, "Memory Base 0"},
    {0x20, 4, "Memory Limit 0"},      {0x24, 4, "Memory Base 1"},
    {0x28, 4, "Memory Limit 1"},      {0x2C, 4, "I/O Base 0"},
    {0x30, 4, "I/O Limit 0"},         {0x34, 4, "I/O Base 1"},
    {0x38, 4, "I/O Limit 1"},         {reg::kBridgeControl, 2, "Bridge Control"},
};

// The register that holds a byte of the space: the common header, then the layout of the
// header type; a byte no register names is a register of its own.
Register RegisterAt(uint32_t offset, uint8_t header_type) {
  auto search = [offset](const auto& table) -> const Register* {
    for (const Register& r : table) {
      if (offset >= r.offset && offset < r.offset + r.width) return &r;
    }
    return nullptr;
  };
  const Register* found = search(kCommon);
  if (!found) {
    switch (header_type & 0x7F) {
      case reg::kHeaderBridge: found = search(kBridge); break;
      case reg::kHeaderCardBus: found = search(kCardBus); break;
      default: found = search(kDevice); break;
    }
  }
  if (found) return *found;
  return {offset, 1, nullptr};
}

uint32_t Assemble(const uint8_t* bytes, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

std::string Hex(uint32_t value, uint32_t width) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", static_cast<int>(width * 2), value);
  return text;
}

std::string Name(const Register& r, uint32_t shown_offset) {
  char text[48];
  if (!r.name) {
    std::snprintf(text, sizeof text, "device-specific 0x%02x", shown_offset);
  } else if (shown_offset != r.offset) {
    std::snprintf(text, sizeof text, "%s+%u", r.name, shown_offset - r.offset);
  } else {
    return r.name;
  }
  return text;
}

// What a value means, for the registers where the number alone says little.
std::string Meaning(const std::string& name, uint32_t value) {
  char text[64];
  if (name == "Command") return "[" + CommandBits(static_cast<uint16_t>(value)) + "]";
  if (name == "I/O Base" || name == "I/O Limit") {
    const uint32_t address = (value & 0xF0) << 8 | (name == "I/O Limit" ? 0xFFF : 0);
    std::snprintf(text, sizeof text, "[0x%04x]", address);
    return text;
  }
  if (name == "Memory Base" || name == "Memory Limit" || name == "Prefetchable Base" ||
      name == "Prefetchable Limit") {
    const bool limit = name.find("Limit") != std::string::npos;
    const uint32_t address = (value & 0xFFF0) << 16 | (limit ? 0xFFFFF : 0);
    std::snprintf(text, sizeof text, "[0x%08x]", address);
    return text;
  }
  return "";
}

std::string WithMeaning(const std::string& name, uint32_t value, uint32_t width) {
  std::string meaning = Meaning(name, value);
  return meaning.empty() ? Hex(value, width) : Hex(value, width) + " " + meaning;
}

}  // namespace

std::string CommandBits(uint16_t command) {
  static const char* const kBits[] = {"I/O",      "Memory",    "BusMaster", "SpecialCycles",
                                      "MemWrInv", "VGASnoop",  "ParityErr", "Stepping",
                                      "SERR",     "FastB2B",   "IntDisable"};
  std::string text;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if (!(command & (1u << bit))) continue;
    if (!text.empty()) text += ' ';
    text += bit < std::size(kBits) ? std::string(kBits[bit]) : "bit" + std::to_string(bit);
  }
  return text.empty() ? "-" : text;
}

std::vector<RegisterWrite> DecodeConfigWrite(const pcihw::WriteRecord& write, uint8_t header_type,
                                             const pcihw::ConfigBytes* before) {
  std::vector<RegisterWrite> registers;
  const uint32_t end = write.offset + static_cast<uint32_t>(write.written.size());
  const bool answered = write.answered && write.stuck.size() == write.written.size();
  uint32_t offset = write.offset;
  while (offset < end && offset < reg::kSpaceSize) {
    const Register r = RegisterAt(offset, header_type);
    const uint32_t register_end = r.offset + r.width;
    const uint32_t covered_end = std::min(end, register_end);
    RegisterWrite out;
    out.name = Name(r, r.offset);
    out.offset = r.offset;
    out.width = r.width;
    if (before) {
      // The whole register: the bytes written where the cycle reached, the old ones elsewhere.
      uint8_t old_bytes[4], written[4], after[4];
      for (uint32_t i = 0; i < r.width; ++i) {
        const uint32_t at = r.offset + i;
        old_bytes[i] = (*before)[at];
        const bool in_write = at >= write.offset && at < end;
        written[i] = in_write ? write.written[at - write.offset] : old_bytes[i];
        after[i] = in_write && answered ? write.stuck[at - write.offset] : old_bytes[i];
      }
      out.before = Assemble(old_bytes, r.width);
      out.written = Assemble(written, r.width);
      if (answered) out.after = Assemble(after, r.width);
    } else {
      // Only the bytes written are known.
      const uint32_t from = std::max(offset, r.offset);
      out.name = Name(r, from);
      out.offset = from;
      out.width = covered_end - from;
      out.written = Assemble(&write.written[from - write.offset], out.width);
      if (answered) out.after = Assemble(&write.stuck[from - write.offset], out.width);
    }
    registers.push_back(std::move(out));
    offset = covered_end;
  }
  return registers;
}

std::string FormatRegisterWrite(const RegisterWrite& write) {
  // Meanings belong to whole registers only.
  const bool whole = write.name.find('+') == std::string::npos;
  auto show = [&](uint32_t value) {
    return whole ? WithMeaning(write.name, value, write.width) : Hex(value, write.width);
  };
  std::string text = write.name + " ";
  if (!write.after) {
    return text + "✗ " + Hex(write.written, write.width) + " (no function answered)";
  }
  const std::string wrote =
      write.written != *write.after ? " (wrote " + Hex(write.written, write.width) + ")" : "";
  if (!write.before) return text + "← " + show(*write.after) + wrote;
  if (*write.before == *write.after) return text + "= " + show(*write.after) + " (unchanged)" + wrote;
  return text + show(*write.before) + " → " + show(*write.after) + wrote;
}

namespace {

bool IsSizable(const RegisterWrite& r) {
  return r.width == 4 && (r.name.rfind("BAR", 0) == 0 || r.name == "Expansion ROM" ||
                          r.name == "CardBus Socket Base");
}

// What a sizing probe read back: the decoder's kind and the size its writable bits give.
std::string SizeText(const RegisterWrite& probe) {
  const uint32_t mask = *probe.after;
  char text[64];
  if (probe.name.rfind("BAR", 0) == 0 && (mask & reg::kBarIoSpace)) {
    const uint32_t size = (~(mask & ~3u) + 1) & 0xFFFF;
    std::snprintf(text, sizeof text, "io, 0x%x bytes", size);
  } else if (probe.name.rfind("BAR", 0) == 0 && (mask & 0x6) == reg::kBarMemoryType64) {
    std::snprintf(text, sizeof text, "64-bit mem%s", (mask & reg::kBarPrefetchable) ? ", prefetchable" : "");
  } else {
    const uint32_t size = ~(mask & ~0xFu) + 1;
    std::snprintf(text, sizeof text, "%s, 0x%x bytes",
                  (mask & reg::kBarPrefetchable) ? "prefetchable mem" : "mem", size);
  }
  return text;
}

}  // namespace

ConfigWriteDecoder::ConfigWriteDecoder(const std::vector<pcihw::FunctionInfo>& before,
                                       std::map<std::string, uint8_t> header_types)
    : header_types_(std::move(header_types)) {
  for (const pcihw::FunctionInfo& function : before) {
    if (function.bus) spaces_[Bdf(*function.bus, function.device, function.function)] = function.config;
  }
}

ConfigWriteDecoder::Decoded ConfigWriteDecoder::Apply(const pcihw::WriteRecord& write) {
  Decoded decoded{Bdf(write.bus, write.device, write.function), {}};
  auto space = spaces_.find(decoded.bdf);
  const pcihw::ConfigBytes* before = space != spaces_.end() ? &space->second : nullptr;
  uint8_t header_type = 0;
  if (before) {
    header_type = (*before)[reg::kHeaderType];
  } else if (auto known = header_types_.find(decoded.bdf); known != header_types_.end()) {
    header_type = known->second;
  }
  decoded.registers = DecodeConfigWrite(write, header_type, before);
  if (space != spaces_.end() && write.answered && write.stuck.size() == write.written.size()) {
    for (std::size_t i = 0; i < write.stuck.size() && write.offset + i < space->second.size(); ++i) {
      space->second[write.offset + i] = write.stuck[i];
    }
  }
  return decoded;
}

std::vector<std::string> ConfigWriteDecoder::Describe(const std::vector<pcihw::WriteRecord>& writes) {
  std::vector<std::string> lines;
  for (std::size_t index = 0; index < writes.size(); ++index) {
    Decoded decoded = Apply(writes[index]);
    const bool single = decoded.registers.size() == 1;
    const RegisterWrite* probe = single ? &decoded.registers.front() : nullptr;
    if (probe && IsSizable(*probe) && probe->written == 0xFFFFFFFF && probe->after &&
        index + 1 < writes.size()) {
      const pcihw::WriteRecord& next = writes[index + 1];
      if (Bdf(next.bus, next.device, next.function) == decoded.bdf &&
          next.offset == probe->offset && next.written.size() == 4) {
        const RegisterWrite probed = *probe;
        // The register above a 64-bit BAR is its upper half: known from the space as it stands.
        bool upper_half = false;
        if (auto space = spaces_.find(decoded.bdf);
            space != spaces_.end() && probed.name.rfind("BAR", 0) == 0 && probed.offset > reg::kBar0) {
          const uint32_t below = space->second[probed.offset - 4];
          upper_half = !(below & reg::kBarIoSpace) && (below & 0x6) == reg::kBarMemoryType64;
        }
        Decoded restore = Apply(next);
        ++index;
        const RegisterWrite& back = restore.registers.front();
        const bool unimplemented = *probed.after == 0 && back.after && *back.after == 0 &&
                                   (!probed.before || *probed.before == 0);
        if (unimplemented) continue;
        char value[16];
        std::string line = decoded.bdf + "  " + probed.name + " sized: reads ";
        std::snprintf(value, sizeof value, "0x%08x", *probed.after);
        line += std::string(value) + " (" + (upper_half ? "upper half of a 64-bit BAR" : SizeText(probed)) + ")";
        if (back.after) {
          std::snprintf(value, sizeof value, "0x%08x", *back.after);
          const bool kept = probed.before && *probed.before == *back.after;
          line += kept ? ", restored " + std::string(value) : ", then " + std::string(value);
        }
        lines.push_back(std::move(line));
        continue;
      }
    }
    for (const RegisterWrite& r : decoded.registers) {
      lines.push_back(decoded.bdf + "  " + FormatRegisterWrite(r));
    }
  }
  return lines;
}

}  // namespace ferro::sim
