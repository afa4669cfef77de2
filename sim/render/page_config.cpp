/*
 * Turns a run's steps into the JSON from which the page draws configuration spaces. For each step
 * it pairs the functions before and after by key, compares their bytes, and adds the offsets that
 * the step's write records touched. Functions found on one side alone are reported as appeared or
 * gone. A space is left out when the step didn't change it, which relies on the reader taking the
 * steps in order and on each step starting from what the one before it left.
 */
#include "render/page_config.h"

#include <map>
#include <set>

#include "pciids/pci_ids.h"
#include "report/config_writes.h"
#include "report/hex.h"
#include "report/pci_names.h"

namespace ferro::sim {
namespace {

using Json = ReportJson;
namespace reg = pcihw::reg;

// The part of the space that has register names. The page's script uses the same limit, 64, to
// tell header bytes from device bytes, so the two must agree.
constexpr uint32_t kHeaderBytes = 64;

// Built from the id and not from the bus address, so a function that was renumbered during a step
// is still matched with its earlier self.
std::string Key(const pcihw::FunctionInfo& function) {
  return std::to_string(static_cast<uint32_t>(function.id));
}

// Empty when the function has no bus number; the page's script then shows "(not reachable)" in its
// place.
std::string BdfOf(const pcihw::FunctionInfo& function) {
  return function.bus ? Bdf(*function.bus, function.device, function.function) : "";
}

// The top bit of this byte is the multi-function flag, not part of the layout's number: 0x81 gives
// 1, which picks layout "1".
uint8_t HeaderType(const pcihw::ConfigBytes& config) { return config[reg::kHeaderType] & 0x7F; }

// "8086:1229 Intel Corporation 82557 Ethernet (Ethernet controller)": the numbers, and the
// names pci.ids gives them.
std::string Label(const pcihw::ConfigBytes& config) {
  char ids[16];
  // Both ids are stored low byte first, so the bytes 86 80 29 12 print as 8086:1229. That is nine
  // characters and the terminator, within the buffer's 16.
  std::snprintf(ids, sizeof ids, "%02x%02x:%02x%02x", config[1], config[0], config[3], config[2]);
  // The name lookup works on report JSON, so the bytes are wrapped as a report with a single PCI
  // entry and no devices; the names are then read back from that entry.
  ReportJson pci = ReportJson::array({ReportJson{{"config", HexBytes(config)}}});
  ReportJson devices = ReportJson::array();
  AddPciNames(devices, pci, SystemPciIds());
  const std::string names = NamesText(pci[0]);
  return names.empty() ? ids : std::string(ids) + " " + names;
}

// The function a write reached, by the address it answered to at the step's start or end.
std::map<std::string, std::string> KeysByBdf(const StepRecord& step) {
  std::map<std::string, std::string> keys;
  for (const auto& function : step.functions_before) {
    if (function.bus) keys[BdfOf(function)] = Key(function);
  }
  // The end of the step is entered last and wins: when an address belonged to one function at the
  // start and to another at the end, writes to it count for the second.
  for (const auto& function : step.functions_after) {
    if (function.bus) keys[BdfOf(function)] = Key(function);
  }
  return keys;
}

// Gives each key its written offsets in rising order without repeats: the marks are set per byte
// first and listed afterwards. Two bytes written at 4 and one at 5 give [4, 5]. A key with no
// marked byte gets no entry.
std::map<std::string, std::vector<uint32_t>> WrittenOffsets(const StepRecord& step) {
  const auto keys = KeysByBdf(step);
  std::map<std::string, std::vector<bool>> written;
  for (const pcihw::WriteRecord& write : step.config_writes) {
    // Records flagged as a reset are not counted among the step's writes.
    if (write.reset) continue;
    auto key = keys.find(Bdf(write.bus, write.device, write.function));
    if (key == keys.end()) continue;  // a function that answered at a temporary number only
    auto& bytes = written[key->second];
    // The first write to a function makes all its marks false; for later writes the size is
    // already right and the marks stay.
    bytes.resize(reg::kSpaceSize);
    // A write that runs past the end is cut there: in a space of 256 bytes, four bytes at 254 mark
    // 254 and 255 only.
    for (std::size_t i = 0; i < write.written.size() && write.offset + i < reg::kSpaceSize; ++i) {
      bytes[write.offset + i] = true;
    }
  }
  std::map<std::string, std::vector<uint32_t>> offsets;
  for (const auto& [key, bytes] : written) {
    for (uint32_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i]) offsets[key].push_back(i);
    }
  }
  return offsets;
}

// Each list is indexed by offset, so a register of several bytes takes several entries. The keys
// are the header types in decimal, the form in which the script looks them up; it falls back to
// "0" for a type that has no list.
Json Layouts() {
  Json layouts = Json::object();
  for (uint8_t type : {reg::kHeaderDevice, reg::kHeaderBridge, reg::kHeaderCardBus}) {
    Json names = Json::array();
    for (uint32_t offset = 0; offset < kHeaderBytes; ++offset) names.push_back(RegisterNameAt(offset, type));
    layouts[std::to_string(type)] = std::move(names);
  }
  return layouts;
}

}  // namespace

Json ConfigSpacesData(const RunRecord& run) {
  Json steps = Json::array();
  for (const StepRecord& step : run.steps) {
    // The pointers refer to the step's own records, which stay in place while the run is read.
    std::map<std::string, const pcihw::FunctionInfo*> before;
    for (const auto& function : step.functions_before) before[Key(function)] = &function;
    auto written = WrittenOffsets(step);
    Json functions = Json::array();
    for (const auto& function : step.functions_after) {
      const std::string key = Key(function);
      auto earlier = before.find(key);
      Json entry = {{"key", key}, {"bdf", BdfOf(function)}, {"label", Label(function.config)},
                    {"header", HeaderType(function.config)}};
      // A function that appeared during the step is compared with its power-on space: what
      // the step's enumeration and programming made of it.
      const pcihw::ConfigBytes& was = earlier == before.end() ? function.power_on : earlier->second->config;
      // The script has no earlier space to take the old values from here, so the power-on bytes go
      // along for its "was" tips.
      if (earlier == before.end()) {
        entry["appeared"] = true;
        entry["power_on"] = HexBytes(function.power_on);
      }
      // Compares the two ends of the step, not the writes between them: a byte that went from 00
      // to 07 and back to 00 is absent here but still listed as written.
      Json changed = Json::array();
      for (uint32_t i = 0; i < reg::kSpaceSize; ++i) {
        if (was[i] != function.config[i]) changed.push_back(i);
      }
      // The first step gives every space in full, later ones only those that changed.
      if (&step == &run.steps.front() || earlier == before.end() || !changed.empty()) entry["space"] = HexBytes(function.config);
      // Moved out only now, because the choice to include the space has just tested whether this
      // list is empty.
      entry["changed"] = std::move(changed);
      entry["written"] = written.count(key) ? Json(written[key]) : Json::array();
      functions.push_back(std::move(entry));
    }
    std::set<std::string> after;
    for (const auto& function : step.functions_after) after.insert(Key(function));
    Json gone = Json::array();
    for (const auto& function : step.functions_before) {
      if (!after.count(Key(function))) {
        // The label comes from the space as it was at the step's start, the last one this step has
        // for the function.
        gone.push_back({{"key", Key(function)}, {"bdf", BdfOf(function)}, {"label", Label(function.config)}});
      }
    }
    // The heading is the text the script offers in its step list: index 2 and text "boot" give
    // "[2] boot".
    steps.push_back({{"index", step.index}, {"gone", std::move(gone)}, {"heading", "[" + std::to_string(step.index) + "] " + step.text},
                     {"functions", std::move(functions)}});
  }
  return {{"layouts", Layouts()}, {"steps", std::move(steps)}};
}

}  // namespace ferro::sim
