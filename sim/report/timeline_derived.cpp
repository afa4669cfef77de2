#include "report/timeline_derived.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "pcihw/registers.h"
#include "report/config_writes.h"
#include "report/filter_extension.h"
#include "report/hex.h"

namespace ferro::sim {
namespace {

namespace reg = pcihw::reg;

constexpr uint32_t kIoPage = 0x1000;
constexpr uint16_t kInService = reg::kCommandIoSpace | reg::kCommandMemorySpace | reg::kCommandBusMaster;

std::string BdfOf(const pcihw::WriteRecord& write) {
  return Bdf(write.bus, write.device, write.function);
}

bool Answered(const pcihw::WriteRecord& write) {
  return write.answered && write.stuck.size() == write.written.size();
}

// A 2-byte write of Command, and the value it carried.
std::optional<uint16_t> CommandWritten(const pcihw::WriteRecord& write) {
  if (write.offset != reg::kCommand || write.written.size() != 2) return std::nullopt;
  return static_cast<uint16_t>(write.written[0] | write.written[1] << 8);
}

// The next write of Command to `bdf` after `from`; writes.size() when there is none.
std::size_t NextCommandWrite(const std::vector<pcihw::WriteRecord>& writes, std::size_t from,
                             const std::string& bdf) {
  for (std::size_t i = from + 1; i < writes.size(); ++i) {
    if (CommandWritten(writes[i]) && BdfOf(writes[i]) == bdf) return i;
  }
  return writes.size();
}

// The scan's sizing of one function: all-ones to the six BARs in one write.
bool IsScanSizing(const pcihw::WriteRecord& write) {
  return write.offset == reg::kBar0 && write.written.size() == 4 * reg::kType0BarCount &&
         std::all_of(write.written.begin(), write.written.end(), [](uint8_t b) { return b == 0xFF; }) &&
         Answered(write);
}

// A write of nothing but a bridge's bus numbers (a BAR of a device is written whole, four
// bytes, so it never looks like one).
bool IsBusNumberWrite(const pcihw::WriteRecord& write) {
  return write.offset >= reg::kPrimaryBus &&
         write.offset + write.written.size() <= reg::kSubordinateBus + 1u && !write.written.empty();
}

// All three bus numbers in one write: how a bridge is numbered or cleared.
bool IsAllBusNumbers(const pcihw::WriteRecord& write) {
  return write.offset == reg::kPrimaryBus && write.written.size() == 3;
}

// The scan's own numbering of a bridge it found: one temporary bus, Secondary and Subordinate
// alike (0 for a number that wrapped past 255). The bus driver numbers a bridge with a range.
bool IsTemporaryNumbering(const pcihw::WriteRecord& write) {
  return IsAllBusNumbers(write) && write.written[1] == write.written[2] &&
         (write.written[0] != 0 || write.written[1] != 0);
}

bool IsCleared(const pcihw::WriteRecord& write) {
  return IsAllBusNumbers(write) && write.written[0] == 0 && write.written[1] == 0 && write.written[2] == 0;
}

std::string Hex(uint64_t value) { return HexNumber(value); }

}  // namespace

std::vector<Classification> Classifications(const std::vector<ChildFilterView>& before,
                                            const std::vector<ChildFilterView>& after) {
  std::map<uint32_t, uint32_t> flags_before;
  for (const ChildFilterView& view : before) flags_before[view.object] = view.device_flags;
  std::vector<Classification> changes;
  for (const ChildFilterView& view : after) {
    auto found = flags_before.find(view.object);
    const uint32_t from = found != flags_before.end() ? found->second : 0;
    if (from == view.device_flags) continue;
    changes.push_back({view.device, view.vendor_id, view.device_id, from, view.device_flags});
  }
  return changes;
}

std::string DescribeClassification(const Classification& change) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %04x:%04x %s (DeviceFlags %u → %u)", change.device.c_str(),
                change.vendor_id, change.device_id, DeviceFlagWords(change.to).c_str(), change.from,
                change.to);
  return text;
}

std::vector<FastB2bDecision> FastB2bDecisions(const std::vector<pcihw::WriteRecord>& writes) {
  std::vector<FastB2bDecision> decisions;
  for (std::size_t probe = 0; probe < writes.size(); ++probe) {
    if (CommandWritten(writes[probe]) != reg::kDefaultCommandMask) continue;
    const std::string bdf = BdfOf(writes[probe]);
    const std::size_t cleared = NextCommandWrite(writes, probe, bdf);
    if (cleared == writes.size() || CommandWritten(writes[cleared]) != 0) continue;
    FastB2bDecision decision;
    decision.device = bdf;
    decision.bus = writes[probe].bus;
    const std::size_t final_write = NextCommandWrite(writes, cleared, bdf);
    for (std::size_t i = cleared + 1; i < final_write; ++i) {
      const auto command = CommandWritten(writes[i]);
      if (command && writes[i].bus == decision.bus && !(*command & reg::kCommandFastBackToBack)) {
        decision.siblings.push_back(BdfOf(writes[i]));
      }
    }
    // The filter's final value leaves decoding off; a value with decoding on is the bus
    // driver's start, after a programming that stopped with Command at 0.
    const auto final_value = final_write < writes.size() ? CommandWritten(writes[final_write]) : std::nullopt;
    decision.sequence = writes[final_write < writes.size() ? final_write : cleared].sequence;
    if (!final_value || (*final_value & (reg::kCommandIoSpace | reg::kCommandMemorySpace))) {
      decision.outcome = FastB2bDecision::Outcome::NotProgrammed;
    } else if (*final_value & reg::kCommandFastBackToBack) {
      decision.outcome = FastB2bDecision::Outcome::Enabled;
    } else {
      decision.outcome = decision.siblings.empty() ? FastB2bDecision::Outcome::Disabled
                                                   : FastB2bDecision::Outcome::Conflict;
    }
    decisions.push_back(std::move(decision));
  }
  return decisions;
}

std::string DescribeFastB2b(const FastB2bDecision& decision) {
  char bus[8];
  std::snprintf(bus, sizeof bus, "%02x", decision.bus);
  std::string siblings;
  for (const std::string& sibling : decision.siblings) siblings += (siblings.empty() ? "" : ", ") + sibling;
  const std::string text = decision.device + " ";
  switch (decision.outcome) {
    case FastB2bDecision::Outcome::Enabled:
      return text + "enabled: every device on bus " + bus + " can take it";
    case FastB2bDecision::Outcome::Disabled:
      return text + "disabled: not every device on bus " + bus + " can take it";
    case FastB2bDecision::Outcome::Conflict:
      return text + "conflict: siblings cleared first (" + siblings + ")";
    case FastB2bDecision::Outcome::NotProgrammed:
      break;
  }
  return text + "not programmed: Command left 0x0000 after the probe" +
         (siblings.empty() ? "" : " (siblings cleared: " + siblings + ")");
}

ScanReader::ScanReader(const FunctionList& before,
                       const FunctionList& after,
                       const std::vector<pcihw::WriteRecord>& writes)
    : ScanReader(StartingSpaces(before, after), writes) {}

ScanReader::ScanReader(const StartingSpaceMap& starting, const std::vector<pcihw::WriteRecord>& writes)
    : writes_(writes) {
  for (const auto& [bdf, start] : starting) {
    const pcihw::ConfigBytes& space = *start;
    const uint8_t layout = space[reg::kHeaderType] & 0x7F;
    if (layout != reg::kHeaderBridge && layout != reg::kHeaderCardBus) continue;
    bridges_[bdf] = {space[reg::kPrimaryBus], space[reg::kSecondaryBus], space[reg::kSubordinateBus]};
  }
}

void ScanReader::Apply(const pcihw::WriteRecord& write) {
  if (!IsBusNumberWrite(write) || !Answered(write)) return;
  BusNumbers& numbers = bridges_[BdfOf(write)];
  uint8_t* fields[] = {&numbers.primary, &numbers.secondary, &numbers.subordinate};
  for (std::size_t i = 0; i < write.stuck.size(); ++i) *fields[write.offset - reg::kPrimaryBus + i] = write.stuck[i];
}

bool ScanReader::Behind(const std::string& bridge, uint8_t bus) const {
  auto found = bridges_.find(bridge);
  if (found == bridges_.end() || found->second.secondary == 0) return false;
  return bus >= found->second.secondary && bus <= found->second.subordinate;
}

ScanTotals ScanReader::Next(const std::string& bridge) {
  // A bridge the scan numbers sits behind the scanned one and is given one temporary bus (even
  // one that wrapped to 0, which the scan counts but does not enter); the bus driver's own
  // numbering of a bridge is not one.
  auto numbers_found_bridge = [&](const pcihw::WriteRecord& write) {
    return IsTemporaryNumbering(write) && BdfOf(write) != bridge && Behind(bridge, write.written[0]);
  };
  auto sizes_behind = [&](const pcihw::WriteRecord& write) {
    return IsScanSizing(write) && Behind(bridge, write.bus);
  };
  // Find where the scan begins, with the bus numbers followed up to there.
  const auto saved = bridges_;
  std::size_t start = next_;
  for (; start < writes_.size(); ++start) {
    if (sizes_behind(writes_[start]) || numbers_found_bridge(writes_[start])) break;
    Apply(writes_[start]);
  }
  ScanTotals totals;
  if (start == writes_.size()) {
    bridges_ = saved;  // nothing behind it: the next scan reads from the same place
    return totals;
  }
  std::map<uint8_t, uint32_t> bridges_on_bus;
  std::size_t index = start;
  for (; index < writes_.size(); ++index) {
    const pcihw::WriteRecord& write = writes_[index];
    if (sizes_behind(write)) {
      ++totals.functions_sized;
      for (uint32_t bar = 0; bar < reg::kType0BarCount; ++bar) {
        const uint8_t* bytes = &write.stuck[4 * bar];
        const uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
        const BarProbe probe = ProbeBar(value);  // the lower half alone, as the driver sums it
        const uint32_t size = static_cast<uint32_t>(probe.size);
        switch (probe.kind) {
          case BarProbe::Kind::Unimplemented: break;
          case BarProbe::Kind::Io: totals.io += size; break;
          case BarProbe::Kind::Memory:
            totals.memory += size;
            totals.memory_largest = std::max(totals.memory_largest, size);
            break;
          case BarProbe::Kind::Prefetchable:
            totals.prefetch += size;
            totals.prefetch_largest = std::max(totals.prefetch_largest, size);
            break;
        }
        if (probe.is64) ++bar;  // its upper half
      }
    } else if (IsBusNumberWrite(write)) {
      // The bus driver numbering a bridge is not the scan: it comes after it (the inner
      // bridge's own start), and so does everything after it.
      if (IsAllBusNumbers(write) && !IsTemporaryNumbering(write) && !IsCleared(write)) break;
      if (numbers_found_bridge(write)) {
        totals.max_bridges_per_bus = std::max(totals.max_bridges_per_bus, ++bridges_on_bus[write.written[0]]);
      }
      Apply(write);
    } else {
      break;
    }
  }
  next_ = index;
  return totals;
}

std::string DescribeScan(const std::string& bridge, const ScanTotals& totals) {
  const uint32_t bridges = totals.max_bridges_per_bus;
  return bridge + " behind it: " + std::to_string(totals.functions_sized) +
         (totals.functions_sized == 1 ? " function" : " functions") + " sized, I/O " + Hex(totals.io) +
         ", memory " + Hex(totals.memory) + " (largest " + Hex(totals.memory_largest) +
         "), prefetchable " + Hex(totals.prefetch) + " (largest " + Hex(totals.prefetch_largest) +
         "), at most " + std::to_string(bridges) + (bridges == 1 ? " bridge" : " bridges") + " on a bus";
}

namespace {

std::optional<uint64_t> NumberOf(const ReportJson& value) {
  if (!value.is_string()) return std::nullopt;
  try {
    return std::stoull(value.get<std::string>(), nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The window a preferred descriptor asks for, by its type and flags; none for the others.
enum class Window { Io, Memory, Prefetchable };
std::optional<Window> WindowOf(const ReportJson& descriptor) {
  if (NumberOf(descriptor["option"]) != 0) return std::nullopt;
  const auto flags = NumberOf(descriptor["flags"]).value_or(0);
  if (descriptor["type"] == "port") return Window::Io;
  if (descriptor["type"] != "memory") return std::nullopt;
  if (flags == 0) return Window::Memory;
  if (flags & 0x4) return Window::Prefetchable;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WhyLeftAlone(const ReportJson& requirement, std::optional<uint16_t> command) {
  const ReportJson& list = requirement["before"];
  if (!list.is_object()) return "no list";
  if (list["interface_type"] != "PCIBus") return "not PCIBus";
  const std::size_t lists = list["alternatives"].size();
  if (lists == 0) return "no alternative list";
  if (lists > 1) return "more than one alternative list";
  if (command && (*command & kInService)) return "bridge in service";
  return std::nullopt;
}

std::vector<std::string> WindowLines(const ReportJson& requirement, const ScanTotals& totals) {
  const std::string device = requirement["device"].is_string() ? requirement["device"].get<std::string>() : "?";
  const ReportJson& before = requirement["before"]["alternatives"][0];
  const ReportJson& after_list = requirement["after"];
  const bool has_after = after_list.is_object() && after_list["alternatives"].size() == 1 &&
                         after_list["alternatives"][0].size() == before.size();
  // Totals as the expansion keeps them: a memory total raised to a multiple of its largest BAR
  // stays raised for a later descriptor of the same kind.
  uint32_t memory_total = totals.memory, prefetch_total = totals.prefetch;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto window = WindowOf(before[i]);
    if (!window) continue;
    const uint64_t length = NumberOf(before[i]["length"]).value_or(0);
    const uint64_t now = has_after ? NumberOf(after_list["alternatives"][0][i]["length"]).value_or(length) : length;
    std::string name, rule;
    std::optional<uint64_t> rule_length;
    if (*window == Window::Io) {
      name = "I/O";
      const uint32_t pages = totals.io <= kIoPage ? 0 : (totals.io + kIoPage - 1) / kIoPage;
      const uint64_t needed = uint64_t{totals.max_bridges_per_bus + pages + 1} * kIoPage;
      if (length < needed) {
        rule_length = needed;
        rule = "bridges " + std::to_string(totals.max_bridges_per_bus) + " + pages " +
               std::to_string(pages) + " + 1, × 4 KiB";
      }
    } else {
      const bool memory = *window == Window::Memory;
      name = memory ? "memory" : "prefetchable";
      uint32_t& total = memory ? memory_total : prefetch_total;
      const uint32_t largest = memory ? totals.memory_largest : totals.prefetch_largest;
      if (length < total) {
        const uint32_t summed = total;
        if (largest && total % largest) total = (total / largest + 1) * largest;
        rule_length = total;
        rule = "total " + Hex(summed) +
               (total != summed ? " rounded up to the largest BAR " + Hex(largest) : "");
      }
    }
    std::string text = device + " " + name + " " + Hex(length);
    if (now == length) {
      text += rule_length ? " unchanged (needs " + Hex(*rule_length) + ")" : " unchanged (already large enough)";
    } else if (rule_length && now == *rule_length) {
      text += " → " + Hex(now) + " (" + rule + ")";
    } else {
      text += (now > length ? " enlarged to " : " changed to ") + Hex(now);
    }
    lines.push_back(std::move(text));
  }
  return lines;
}

}  // namespace ferro::sim
