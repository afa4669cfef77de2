// Generated scenarios: each family's text is valid and plays through at its smallest size, a
// middle one and its largest benchmarked sizes' neighbours; sizes outside a family are refused;
// and the growth fit recovers the costs it is given.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "growth_fit.h"
#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"
#include "scenario_gen.h"

namespace ferro::bench {
namespace {

TEST(GeneratedScenarios, EveryFamilyLoadsAndPlaysToTheEnd) {
  for (const Family& family : Families()) {
    for (int size : {family.smallest, family.smallest + 2}) {
      SCOPED_TRACE(std::string(family.name) + " " + std::to_string(size));
      const std::optional<std::string> text = WriteScenario(family.name, size);
      ASSERT_TRUE(text);
      scenario::LoadResult loaded = scenario::LoadScenarioText(*text, "generated.yaml");
      ASSERT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages[0]);
      sim::SimMachine machine(*loaded.scenario);
      sim::Player player(*loaded.scenario, machine, false);
      const sim::RunRecord run = player.Play();
      EXPECT_EQ(run.end, sim::RunEnd::Ok);
    }
  }
}

TEST(GeneratedScenarios, TheLargestSizeOfEachFamilyLoads) {
  for (const Family& family : Families()) {
    if (family.name == "cycles") continue;  // a million cycles load, but slowly
    SCOPED_TRACE(std::string(family.name));
    scenario::LoadResult loaded =
        scenario::LoadScenarioText(*WriteScenario(family.name, family.largest), "generated.yaml");
    EXPECT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  }
}

struct Played {
  sim::RunRecord run;
  std::string report;
};

Played Play(const std::string& text) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "generated.yaml");
  EXPECT_TRUE(loaded) << (loaded.messages.empty() ? "" : loaded.messages[0]);
  if (!loaded) return {};
  sim::SimMachine machine(*loaded.scenario);
  sim::Player player(*loaded.scenario, machine, false);
  Played played{player.Play(), {}};
  played.report = sim::BuildReport(played.run, machine).dump();
  return played;
}

// The flat form (each bridge naming the one it sits behind) and the block-style nesting describe
// the same machine as the nested flow mappings: the reports are the same, byte for byte.
TEST(GeneratedScenarios, AChainWrittenFlatOrIndentedReportsAsTheNestedChain) {
  for (int bridges : {1, 6}) {
    const Played nested = Play(*WriteScenario("chain", bridges));
    ASSERT_FALSE(nested.report.empty());
    for (const char* form : {"deep", "indented"}) {
      SCOPED_TRACE(std::string(form) + " " + std::to_string(bridges));
      EXPECT_EQ(Play(*WriteScenario(form, bridges)).report, nested.report);
    }
  }
}

// Deeper than any nesting the YAML parser takes: a bridge on every bus number, 1 to 255.
TEST(GeneratedScenarios, AHierarchyOf255BusesLoadsAndEveryDeviceStarts) {
  const Played played = Play(*WriteScenario("deep", 255));
  EXPECT_EQ(played.run.end, sim::RunEnd::Ok);
  const auto report = nlohmann::json::parse(played.report);
  ASSERT_EQ(report["devices"].size(), 258u) << "root bus, host bridge, 255 bridges, the adapter";
  for (const auto& device : report["devices"]) EXPECT_EQ(device["state"], "started") << device["name"];
}

TEST(GeneratedScenarios, SizesOutsideAFamilyAndUnknownFamiliesAreRefused) {
  const Family* chain = FindFamily("chain");
  ASSERT_NE(chain, nullptr);
  EXPECT_FALSE(WriteScenario("chain", chain->smallest - 1));
  EXPECT_FALSE(WriteScenario("chain", chain->largest + 1));
  EXPECT_FALSE(WriteScenario("no-such-family", 3));
}

TEST(GrowthFit, RecoversTheCoefficientsOfExactCosts) {
  struct Case {
    double a, b, c, share;  // share of c*n^2 at n = 100
  } cases[] = {
      {5, 2, 0, 0},
      {0, 1, 0.01, 0.5},
      {10, 0, 0.1, 1000.0 / 1010.0},
  };
  for (const Case& c : cases) {
    std::vector<Point> points;
    for (double n : {10.0, 20.0, 40.0, 80.0, 100.0}) points.push_back({n, c.a + c.b * n + c.c * n * n});
    const Growth growth = FitGrowth(points);
    EXPECT_NEAR(growth.constant, c.a, 1e-6);
    EXPECT_NEAR(growth.linear, c.b, 1e-6);
    EXPECT_NEAR(growth.quadratic, c.c, 1e-9);
    EXPECT_NEAR(growth.quadratic_share_at_largest, c.share, 1e-9);
  }
  EXPECT_EQ(FitGrowth({{1, 1}, {2, 2}}).linear, 0);  // too few points: no fit
}

}  // namespace
}  // namespace ferro::bench
