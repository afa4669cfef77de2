// The fault sweep over a small machine whose only driver has faults planted on its failure
// paths: each planted fault is found at its point, and the points without one end as the
// driver's sound paths make them end.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kernel/loader.h"
#include "scenario/load.h"
#include "tools/fault_sweep.h"

namespace ferro::sim {
namespace {

const char kScenario[] = R"(name: planted
machine:
  devices:
    - {at: "00.0", id: "8086:7190", class: "060000"}
  hotplug_controller: true
install: {ferrofilt: false, ferronote: true}
events:
  - boot
  - notify: 0x83
)";

std::map<std::string, SweepResult> ByPoint(const Sweep& sweep) {
  std::map<std::string, SweepResult> results;
  for (const SweepResult& result : sweep.results) {
    results[std::string(kernel::FaultName(result.point.what)) + " #" +
            std::to_string(result.point.occurrence)] = result;
  }
  return results;
}

TEST(FaultSweep, FindsEachPlantedFaultAtItsPoint) {
  kernel::SetModuleDirectory(PLANTED_MODULE_DIR);
  scenario::LoadResult loaded = scenario::LoadScenarioText(kScenario, "planted.yaml");
  ASSERT_TRUE(loaded.scenario);
  SweepOptions options;
  options.jobs = 4;
  options.timeout = std::chrono::seconds(3);
  const Sweep sweep = RunSweep(*loaded.scenario, options);
  ASSERT_TRUE(sweep.baseline_ok) << sweep.baseline_error;

  const auto results = ByPoint(sweep);
  struct Expected {
    const char* point;
    SweepOutcome outcome;
    const char* detail;
  };
  const Expected expected[] = {
      {"pool #1", SweepOutcome::Degraded, "hotplug-controller started -> added (problem)"},
      {"pool #2", SweepOutcome::Crash, ""},
      {"create_device #1", SweepOutcome::PoolLeft, "ferronote Plnt +1"},
      {"attach #1", SweepOutcome::Hang, ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.point);
    auto found = results.find(e.point);
    ASSERT_NE(found, results.end());
    EXPECT_EQ(OutcomeName(found->second.outcome), std::string(OutcomeName(e.outcome)));
    EXPECT_NE(found->second.details.find(e.detail), std::string::npos) << found->second.details;
  }
  EXPECT_EQ(sweep.results.size(), std::size(expected)) << "a point the planted driver does not reach";

  // The same as data, and the table's row for the driver's pool allocations.
  const ReportJson json = SweepJson(sweep);
  EXPECT_EQ(json["totals"]["hang"], 1);
  EXPECT_EQ(json["totals"]["crash"], 1);
  std::ostringstream table;
  PrintSweep(table, sweep);
  EXPECT_NE(table.str().find("ferronote pool"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find("attach #1 by ferronote: hang"), std::string::npos) << table.str();
}

}  // namespace
}  // namespace ferro::sim
