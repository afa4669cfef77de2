/*
 * Turns raw configuration writes into readable lines: which registers a write reached, what they
 * held before and what they kept. The decoder holds a copy of each function's space, filled from
 * the state at the start where there is one, and updates it after decoding each write, so writes
 * must be fed in order and once each. Bytes it has not seen stay marked unknown, and a line then
 * shows only what is certain. On top of that, it recognises bus numbering and BAR sizing and
 * describes each as one action.
 */
#include "report/config_writes.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "pcihw/registers.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

namespace reg = pcihw::reg;

// A span of bytes with a name. Widths run from 1 to 4 bytes, and Decode relies on that limit for
// its four-byte buffers. A null name marks a byte that no table covers.
struct Register {
  uint32_t offset;
  uint32_t width;
  const char* name;
};

// Searched first for every header type, so only offsets that mean the same in all layouts belong
// here.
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

// CardBus bridges place their windows differently from PCI bridges. The numbered names, such as
// "Memory Base 0", also keep these 4-byte registers out of Meaning, which decodes the 2-byte PCI
// bridge forms.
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
      // Any byte of a register finds it: 0x05 gives Command, which starts at 0x04.
      if (offset >= r.offset && offset < r.offset + r.width) return &r;
    }
    return nullptr;
  };
  const Register* found = search(kCommon);
  if (!found) {
    // The top bit is the multi-function flag, not part of the type. An unknown type is read with
    // the ordinary device layout.
    switch (header_type & 0x7F) {
      case reg::kHeaderBridge: found = search(kBridge); break;
      case reg::kHeaderCardBus: found = search(kCardBus); break;
      default: found = search(kDevice); break;
    }
  }
  if (found) return *found;
  return {offset, 1, nullptr};
}

// Lowest byte first, as configuration space stores it: 06 04 gives 0x0406. The width must not
// exceed 4.
uint32_t Assemble(const uint8_t* bytes, uint32_t width) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

// Two digits per byte keep the register's width visible: 6 is 0x06 in one byte and 0x0006 in two.
std::string Hex(uint32_t value, uint32_t width) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", static_cast<int>(width * 2), value);
  return text;
}

// An offset inside a register is shown as a distance from its start, so the second byte of Command
// is "Command+1". An unnamed byte at 0x40 becomes "device-specific 0x40".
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
    // The upper four bits are address bits 12 to 15, and a limit includes the rest of its 4K
    // block: base 0x10 means 0x1000, limit 0x20 means 0x2fff.
    const uint32_t address = (value & 0xF0) << 8 | (name == "I/O Limit" ? 0xFFF : 0);
    std::snprintf(text, sizeof text, "[0x%04x]", address);
    return text;
  }
  if (name == "Memory Base" || name == "Memory Limit" || name == "Prefetchable Base" ||
      name == "Prefetchable Limit") {
    const bool limit = name.find("Limit") != std::string::npos;
    // The register holds the top of a 32-bit address in 1M steps, so Memory Limit 0xe010 means
    // 0xe01fffff. For a 64-bit prefetchable window this is the lower half only.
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

// 0x0006 gives "Memory BusMaster". Bits beyond the named ones appear by number, such as "bit11",
// so no set bit is lost; zero gives "-".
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

namespace {

using Known = std::bitset<reg::kSpaceSize>;

// The registers a write reached, with as much of each as `old` and `known` tell: the whole
// register with its old value where every byte was known, the whole register without it where
// the bytes the write missed were known, only the bytes written otherwise.
std::vector<RegisterWrite> Decode(const pcihw::WriteRecord& write, uint8_t header_type,
                                  const pcihw::ConfigBytes& old, const Known& known) {
  std::vector<RegisterWrite> registers;
  const uint32_t end = write.offset + static_cast<uint32_t>(write.written.size());
  // The values read back are used only when there is one for each byte written, since both are
  // indexed by the same offset below.
  const bool answered = write.answered && write.stuck.size() == write.written.size();
  uint32_t offset = write.offset;
  // One write may cross several registers: four bytes at 0x04 give Command and then Status.
  // RegisterAt returns a register that holds `offset`, so each round moves forward. Bytes beyond
  // the space are ignored.
  while (offset < end && offset < reg::kSpaceSize) {
    const Register r = RegisterAt(offset, header_type);
    const uint32_t register_end = r.offset + r.width;
    const uint32_t covered_end = std::min(end, register_end);
    // `rest_known` looks only at bytes the write missed, so it stays true for a write that covers
    // the whole register. `old_known` needs the covered bytes as well, because they make up the
    // old value.
    bool old_known = true, rest_known = true;
    for (uint32_t at = r.offset; at < register_end; ++at) {
      const bool in_write = at >= write.offset && at < end;
      old_known &= known[at];
      if (!in_write) rest_known &= known[at];
    }
    RegisterWrite out;
    out.reset = write.reset;
    out.name = Name(r, r.offset);
    out.offset = r.offset;
    out.width = r.width;
    if (rest_known) {
      // The whole register: the bytes written where the cycle reached, the old ones elsewhere.
      uint8_t old_bytes[4], written[4], after[4];
      for (uint32_t i = 0; i < r.width; ++i) {
        const uint32_t at = r.offset + i;
        old_bytes[i] = old[at];
        const bool in_write = at >= write.offset && at < end;
        written[i] = in_write ? write.written[at - write.offset] : old_bytes[i];
        // A byte the write missed keeps its old value. For a one-byte write to Command+1, the
        // lower byte comes from the old space and the upper byte from what was read back.
        after[i] = in_write && answered ? write.stuck[at - write.offset] : old_bytes[i];
      }
      if (old_known) out.before = Assemble(old_bytes, r.width);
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
    // Continues at the first byte after this register, or at the end of the write if that comes
    // first.
    offset = covered_end;
  }
  return registers;
}

}  // namespace

std::vector<RegisterWrite> DecodeConfigWrite(const pcihw::WriteRecord& write, uint8_t header_type,
                                             const pcihw::ConfigBytes* before) {
  // Without an earlier space no byte is marked known. The zero-filled bytes passed in its place
  // are then never shown as old values.
  Known known;
  if (before) known.set();
  return Decode(write, header_type, before ? *before : pcihw::ConfigBytes{}, known);
}

// The sign tells the case: "✗" no answer, "←" old value unknown, "=" unchanged, "→" changed.
// Command going from 0 to 6 reads "Command 0x0000 [-] → 0x0006 [Memory BusMaster]".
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
  // A reset is named first, as its values were not chosen by a writer. Otherwise the written value
  // is added only when the register kept something else, for instance because some bits are
  // read-only.
  const std::string wrote =
      write.reset ? " (reset on the return to D0)"
      : write.written != *write.after ? " (wrote " + Hex(write.written, write.width) + ")" : "";
  if (!write.before) return text + "← " + show(*write.after) + wrote;
  if (*write.before == *write.after) return text + "= " + show(*write.after) + " (unchanged)" + wrote;
  return text + show(*write.before) + " → " + show(*write.after) + wrote;
}

BarProbe ProbeBar(uint32_t lower, std::optional<uint32_t> upper) {
  BarProbe probe;
  if ((lower & ~reg::kBarIoSpace) == 0) return probe;  // nothing but the I/O bit: not there
  // Keeps the lowest set bit. Address bits below a BAR's size are hardwired to zero, so that bit
  // is the size: 0xfffff000 gives 0x1000. Zero gives zero.
  auto lowest = [](uint64_t value) { return value & (~value + 1); };
  if (lower & reg::kBarIoSpace) {
    probe.kind = BarProbe::Kind::Io;
    probe.size = lowest(lower & ~3u);
    return probe;
  }
  probe.kind = (lower & reg::kBarPrefetchable) ? BarProbe::Kind::Prefetchable : BarProbe::Kind::Memory;
  probe.is64 = (lower & 0x6) == reg::kBarMemoryType64;
  uint64_t address_bits = lower & ~0xFu;
  // At 4 GiB or more the lower half has no address bits set, so the size shows only with the upper
  // half: lower 0x0000000c with upper 0xffffffff gives 0x100000000.
  if (probe.is64 && upper) address_bits |= uint64_t{*upper} << 32;
  probe.size = lowest(address_bits);
  return probe;
}

namespace {

// The width test leaves out partial writes, because a size can be read only from a full 32-bit
// value.
bool IsSizable(const RegisterWrite& r) {
  return r.width == 4 && (r.name.rfind("BAR", 0) == 0 || r.name == "Expansion ROM" ||
                          r.name == "CardBus Socket Base");
}

bool IsBar(const RegisterWrite& r) { return r.width == 4 && r.name.rfind("BAR", 0) == 0; }

std::string HexSize(uint64_t size) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx bytes", static_cast<unsigned long long>(size));
  return text;
}

// What a sizing probe read back: the decoder's kind and the size its writable bits give.
std::string SizeText(const RegisterWrite& probe, std::optional<uint32_t> upper = std::nullopt) {
  const uint32_t mask = *probe.after;
  // The expansion ROM and a socket base are memory, whatever their low bits say.
  const BarProbe bar = ProbeBar(IsBar(probe) ? mask : mask & ~reg::kBarIoSpace & ~0x6u, upper);
  switch (bar.kind) {
    case BarProbe::Kind::Io: return "io, " + HexSize(bar.size);
    case BarProbe::Kind::Unimplemented: return "not implemented";
    case BarProbe::Kind::Memory:
    case BarProbe::Kind::Prefetchable: break;
  }
  const std::string kind = bar.kind == BarProbe::Kind::Prefetchable ? "prefetchable mem" : "mem";
  // The size bit may lie in the other half, so no size is claimed from the lower half alone.
  if (bar.is64 && !upper) return "64-bit " + kind;
  return (bar.is64 ? "64-bit " : "") + kind + ", " + HexSize(bar.size);
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Goes by offset rather than name, because CardBus bridges keep these three numbers at the same
// offsets under other names.
bool IsBusNumber(const RegisterWrite& r) {
  return r.width == 1 && r.offset >= reg::kPrimaryBus && r.offset <= reg::kSubordinateBus;
}

}  // namespace

// Gives each function the space its first write should be compared with: its present bytes if it
// was there before, its power-on bytes if it appeared later. The map points into both lists, so
// they must outlive it.
StartingSpaceMap StartingSpaces(const FunctionList& before, const FunctionList& after) {
  StartingSpaceMap spaces;
  std::set<uint8_t> buses;
  std::set<pcihw::FunctionId> ids;
  for (const pcihw::FunctionInfo& function : before) {
    // Recorded even for a function without a bus, so that it is not taken for a newly added one in
    // the second list.
    ids.insert(function.id);
    if (!function.bus) continue;
    buses.insert(*function.bus);
    const uint8_t layout = function.config[reg::kHeaderType] & 0x7F;
    if (layout == reg::kHeaderBridge || layout == reg::kHeaderCardBus) {
      buses.insert(function.config[reg::kSecondaryBus]);  // reached, even with nothing on it yet
    }
    spaces[Bdf(*function.bus, function.device, function.function)] = &function.config;
  }
  for (const pcihw::FunctionInfo& function : after) {
    // A new function counts only on a bus number already in use or already routed by a bridge.
    // Elsewhere it gets no starting space, and its registers stay unknown until they are written.
    if (ids.count(function.id) || !function.bus || !buses.count(*function.bus)) continue;
    // emplace leaves an existing entry alone, so a function from the first list keeps its bytes
    // when a new one appears at the same address.
    spaces.emplace(Bdf(*function.bus, function.device, function.function), &function.power_on);
  }
  return spaces;
}

// The map is built from the members, not the parameters, because it points into their function
// entries. Members initialise in declaration order, so both lists must be declared ahead of
// own_starting_.
ConfigWriteDecoder::ConfigWriteDecoder(const FunctionList& before,
                                       std::map<std::string, uint8_t> header_types,
                                       const FunctionList& after)
    : before_(before),
      after_(after),
      own_starting_(StartingSpaces(before_, after_)),
      starting_(&own_starting_),
      header_type_of_([types = std::move(header_types)](const std::string& bdf) -> std::optional<uint8_t> {
        auto known = types.find(bdf);
        if (known == types.end()) return std::nullopt;
        return known->second;
      }) {}

// Keeps only the address of the map, so the caller must keep it alive as long as the decoder.
ConfigWriteDecoder::ConfigWriteDecoder(const StartingSpaceMap& starting, HeaderTypeOf header_type_of)
    : starting_(&starting), header_type_of_(std::move(header_type_of)) {}

ConfigWriteDecoder::Space& ConfigWriteDecoder::SpaceOf(const std::string& bdf) {
  // The starting bytes are copied on first use, so later writes change the decoder's copy and not
  // the map's. A function without a starting space begins with every byte unknown.
  auto [at, added] = spaces_.try_emplace(bdf);
  if (added) {
    if (auto start = starting_->find(bdf); start != starting_->end()) {
      at->second.bytes = *start->second;
      at->second.known.set();
    }
  }
  return at->second;
}

ConfigWriteDecoder::Decoded ConfigWriteDecoder::Apply(const pcihw::WriteRecord& write) {
  Decoded decoded{Bdf(write.bus, write.device, write.function), {}, 0, {}};
  decoded.prefix = decoded.bdf + (write.by.empty() ? "" : " by " + write.by) + "  ";
  Space& space = SpaceOf(decoded.bdf);
  // The decoder's own view of the header type comes first, then the caller's. With neither it
  // stays 0, the ordinary device layout.
  if (space.known[reg::kHeaderType]) {
    decoded.header_type = space.bytes[reg::kHeaderType];
  } else if (auto known = header_type_of_(decoded.bdf)) {
    decoded.header_type = *known;
  }
  // Must run before the update below; otherwise the old values would already be the new ones.
  decoded.registers = Decode(write, decoded.header_type, space.bytes, space.known);
  // Stores what the function kept, not what was written. An unanswered write changes nothing.
  if (write.answered && write.stuck.size() == write.written.size()) {
    for (std::size_t i = 0; i < write.stuck.size() && write.offset + i < space.bytes.size(); ++i) {
      space.bytes[write.offset + i] = write.stuck[i];
      space.known.set(write.offset + i);
    }
  }
  return decoded;
}

// Needs at least one register, all of them bus numbers and all answered, as Describe checks before
// the call. An example is "bus numbers assigned: primary 0x00, secondary 0x00 → 0x01, subordinate
// 0x00 → 0x01".
std::string ConfigWriteDecoder::BusNumbersLine(const Decoded& decoded) {
  static const char* const kNames[] = {"primary", "secondary", "subordinate"};
  Space& space = SpaceOf(decoded.bdf);
  bool all_zero = true, changed = false, only_subordinate = true, wrote_other = false;
  std::string items;
  for (const RegisterWrite& r : decoded.registers) {
    all_zero &= *r.after == 0;
    // An unknown old value counts as a change, so "unchanged" is claimed only when every number is
    // known to be the same.
    changed |= !r.before || *r.before != *r.after;
    only_subordinate &= r.offset == reg::kSubordinateBus;
    wrote_other |= r.written != *r.after;
    char item[48];
    if (r.before && *r.before != *r.after) {
      std::snprintf(item, sizeof item, "%s 0x%02x → 0x%02x", kNames[r.offset - reg::kPrimaryBus],
                    *r.before, *r.after);
    } else {
      std::snprintf(item, sizeof item, "%s 0x%02x", kNames[r.offset - reg::kPrimaryBus], *r.after);
    }
    items += (items.empty() ? "" : ", ") + std::string(item);
  }
  std::string verb = "assigned";
  if (!changed) {
    verb = "unchanged";
  } else if (all_zero) {
    verb = "cleared";
  } else if (only_subordinate) {
    const RegisterWrite& sub = decoded.registers.front();
    if (!sub.before) {
      verb = "set";
    } else if (*sub.after > *sub.before) {
      verb = "raised";
      // Bus scans often raise the subordinate number for a while and then put it back. Only the
      // value before the first raise is kept: 0x02 → 0x10 → 0xff → 0x02 ends as "restored", and
      // the memory is then cleared.
      if (!space.saved_subordinate) space.saved_subordinate = static_cast<uint8_t>(*sub.before);
    } else if (space.saved_subordinate && *sub.after == *space.saved_subordinate) {
      verb = "restored";
      space.saved_subordinate.reset();
    } else {
      verb = "lowered";
    }
  }
  std::string line = decoded.prefix + "bus numbers " + verb + ": " + items;
  if (wrote_other) line += " (the bridge kept other values than written)";
  return line;
}

// Each write goes through Apply exactly once, including the second write of a sizing pair, so the
// spaces stay in step with the list. Special patterns are tried first, and whatever fits none gets
// one line per register. A line for a pair carries the sequence number of its first write.
std::vector<ConfigLine> ConfigWriteDecoder::Describe(const std::vector<pcihw::WriteRecord>& writes) {
  std::vector<ConfigLine> lines;
  for (std::size_t index = 0; index < writes.size(); ++index) {
    const uint64_t sequence = writes[index].sequence;
    auto add = [&](std::string text) { lines.push_back({std::move(text), sequence}); };
    Decoded decoded = Apply(writes[index]);
    const std::vector<RegisterWrite>& registers = decoded.registers;
    // The emptiness test matters because all_of is true for an empty list, and BusNumbersLine
    // takes the first register.
    const bool answered = !registers.empty() &&
                          std::all_of(registers.begin(), registers.end(),
                                      [](const RegisterWrite& r) { return r.after.has_value(); });
    const uint8_t layout = decoded.header_type & 0x7F;

    // A bridge's bus numbers, and nothing else: what the write did to them.
    if (answered && (layout == reg::kHeaderBridge || layout == reg::kHeaderCardBus) &&
        std::all_of(registers.begin(), registers.end(), IsBusNumber)) {
      add(BusNumbersLine(decoded));
      continue;
    }

    // All-ones to several BARs in one cycle, left as they read back: one line per BAR there.
    if (answered && registers.size() > 1 &&
        std::all_of(registers.begin(), registers.end(),
                    [](const RegisterWrite& r) { return IsBar(r) && r.written == 0xFFFFFFFF; })) {
      for (std::size_t i = 0; i < registers.size(); ++i) {
        const RegisterWrite& bar = registers[i];
        const BarProbe probe = ProbeBar(*bar.after);
        if (probe.kind == BarProbe::Kind::Unimplemented) continue;
        std::optional<uint32_t> upper;
        // A 64-bit BAR takes the next register as its upper half, which is then skipped. Reads of
        // 0xfff0000c and 0xffffffff give "64-bit prefetchable mem, 0x100000 bytes; BAR1 its upper
        // half".
        if (probe.is64 && i + 1 < registers.size()) upper = *registers[i + 1].after;
        std::string line = decoded.prefix + bar.name + " sized: reads " + Hex32(*bar.after) +
                           " (" + SizeText(bar, upper);
        if (upper) line += "; " + registers[i + 1].name + " its upper half";
        add(line + "), not restored");
        if (upper) ++i;
      }
      continue;
    }

    const bool single = registers.size() == 1;
    const RegisterWrite* probe = single ? &registers.front() : nullptr;
    // Sizing is recognised as two writes: all-ones, then a full 32-bit write to the same register
    // of the same function. A probe that ends the list has no second write and is shown as an
    // ordinary write.
    if (probe && IsSizable(*probe) && probe->written == 0xFFFFFFFF && probe->after &&
        index + 1 < writes.size()) {
      const pcihw::WriteRecord& next = writes[index + 1];
      if (Bdf(next.bus, next.device, next.function) == decoded.bdf &&
          next.offset == probe->offset && next.written.size() == 4) {
        const RegisterWrite probed = *probe;
        // The register above a 64-bit BAR is its upper half: known from the space as it stands.
        bool upper_half = false;
        const Space& space = SpaceOf(decoded.bdf);
        if (IsBar(probed) && probed.offset > reg::kBar0 && space.known[probed.offset - 4]) {
          // The I/O flag and the type bits all lie in the lowest byte, so knowing that byte is
          // enough.
          const uint32_t below = space.bytes[probed.offset - 4];
          upper_half = !(below & reg::kBarIoSpace) && (below & 0x6) == reg::kBarMemoryType64;
        }
        // Applied even if no line follows, because later writes are compared with the value it
        // leaves.
        Decoded restore = Apply(next);
        ++index;
        const RegisterWrite& back = restore.registers.front();
        // A register that reads zero after both writes, with no other old value known, has nothing
        // behind it. The pair is dropped, so probing empty BARs does not fill the timeline.
        const bool unimplemented = *probed.after == 0 && back.after && *back.after == 0 &&
                                   (!probed.before || *probed.before == 0);
        if (unimplemented) continue;
        std::string line = decoded.prefix + probed.name + " sized: reads " + Hex32(*probed.after) +
                           " (" + (upper_half ? "upper half of a 64-bit BAR" : SizeText(probed)) + ")";
        if (back.after) {
          // "restored" is used only when the old value is known and has come back. Any other
          // value, such as a newly assigned address, is shown as "then".
          const bool kept = probed.before && *probed.before == *back.after;
          line += (kept ? ", restored " : ", then ") + Hex32(*back.after);
        }
        add(std::move(line));
        continue;
      }
    }
    for (const RegisterWrite& r : registers) {
      add(decoded.prefix + FormatRegisterWrite(r));
    }
  }
  return lines;
}

}  // namespace ferro::sim

namespace ferro::sim {

// Any byte within a register gives the register's name: 0x05 gives "Command". A byte no table
// covers gives an empty string, not the "device-specific" text used in lines.
std::string RegisterNameAt(uint32_t offset, uint8_t header_type) {
  const Register r = RegisterAt(offset, header_type);
  return r.name ? r.name : "";
}

}  // namespace ferro::sim
