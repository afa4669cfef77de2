// What the timeline reads between the lines of a step: the classifications of child filters,
// the fast back-to-back decisions taken by programming hot-added adapters, the scans behind
// bridges that are not in service yet, and what became of those bridges' windows. All of it is
// derived from what the step recorded (its child filters, configuration writes,
// requirements lists), so it shows at every trace level.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pcihw/types.h"
#include "report/config_writes.h"
#include "report/report.h"
#include "report/run_record.h"
#include "report/tree_view.h"

namespace ferro::sim {

// The child filters in `after` whose DeviceFlags differ from `before` (from 0 for a filter that
// was not there).
std::vector<Classification> Classifications(const std::vector<ChildFilterView>& before,
                                            const std::vector<ChildFilterView>& after);
// "01:03.0 10b7:9050 hot-added, programmed (DeviceFlags 0 → 6)"
std::string DescribeClassification(const Classification& change);

// The programming of a hot-added adapter's Command register: 0x03FF written and read back,
// 0x0000, then the final value, whose bit 9 is the decision. Command writes to other functions
// on the same bus that clear bit 9 between 0x0000 and the final value are the siblings cleared
// to resolve a conflict.
struct FastB2bDecision {
  enum class Outcome { Enabled, Disabled, Conflict, NotProgrammed };
  std::string device;
  uint8_t bus = 0;
  Outcome outcome = Outcome::NotProgrammed;
  std::vector<std::string> siblings;  // cleared first, in order
  uint64_t sequence = 0;  // of the write it is read from: the final value, else the 0x0000
};
std::vector<FastB2bDecision> FastB2bDecisions(const std::vector<pcihw::WriteRecord>& writes);
// "01:03.0 enabled: every device on bus 01 can take it"
std::string DescribeFastB2b(const FastB2bDecision& decision);

// What the scan behind a bridge found, summed from its sizing of every function behind it (all
// six BARs set to all-ones in one write) and the bridges it numbered, by the rules of the
// requirements expansion.
struct ScanTotals {
  uint32_t io = 0;
  uint32_t memory = 0;
  uint32_t prefetch = 0;
  uint32_t memory_largest = 0;
  uint32_t prefetch_largest = 0;
  uint32_t max_bridges_per_bus = 0;
  uint32_t functions_sized = 0;
};

// Reads the scans of a step in order. Bus numbers are followed through the writes, so a
// function counts as behind a bridge when the bus it was addressed on lay between the bridge's
// Secondary and Subordinate Bus Numbers at that moment (temporary numbers included).
class ScanReader {
 public:
  // `before` and `after`: the machine at the step's start and end, for the bridges' numbers.
  ScanReader(const FunctionList& before,
             const FunctionList& after,
             const std::vector<pcihw::WriteRecord>& writes);
  // The same from the step's starting spaces, found already.
  ScanReader(const StartingSpaceMap& starting, const std::vector<pcihw::WriteRecord>& writes);
  // The next scan behind `bridge` ("01:03.0"), from where the last one read ended: the run of
  // sizings and bus-number writes that begins with the first function sized behind it or the
  // first bridge numbered behind it. A scan that found nothing gives zeros and reads nothing.
  ScanTotals Next(const std::string& bridge);

 private:
  struct BusNumbers {
    uint8_t primary = 0, secondary = 0, subordinate = 0;
  };
  void Apply(const pcihw::WriteRecord& write);
  bool Behind(const std::string& bridge, uint8_t bus) const;

  const std::vector<pcihw::WriteRecord>& writes_;
  std::size_t next_ = 0;
  std::map<std::string, BusNumbers> bridges_;
};
// "01:03.0 behind it: 3 functions sized, I/O 0x180, memory 0x200080 (largest 0x200000), ..."
std::string DescribeScan(const std::string& bridge, const ScanTotals& totals);

// Why the filter leaves a bridge's requirements list as it came without scanning: not PCIBus,
// not exactly one alternative list, or the bridge in service (`command`, its Command register
// when the step began, decodes or masters). Nothing when it scans. `requirement` is an entry of
// the report's `requirements`.
std::optional<std::string> WhyLeftAlone(const ReportJson& requirement, std::optional<uint16_t> command);

// What became of a scanned bridge's windows, one line per preferred (Option 0) I/O, memory and
// prefetchable descriptor of its list: the length before and after, and the rule that gives the
// new length from `totals` where it does ("01:03.0 I/O 0x1000 → 0x3000 (bridges 1 + pages 1 +
// 1, × 4 KiB)"); "enlarged to" where the rule does not give it.
std::vector<std::string> WindowLines(const ReportJson& requirement, const ScanTotals& totals);

}  // namespace ferro::sim
