// How the cost of a run grows with the machine and the timeline: each scenario family of
// scenario_gen.h played in-process at several sizes (parsed, booted, played, reported, as
// `ferrosim run` does it), then, per family, the cost of one unit and the fitted growth, with the
// share of the quadratic term at the largest size. Wall-clock time per run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "growth_fit.h"
#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"
#include "scenario_gen.h"

namespace {

using namespace ferro;

// Plays one generated scenario through; false when it could not be loaded or did not end well.
bool PlayGenerated(const std::string& text) {
  scenario::LoadResult loaded = scenario::LoadScenarioText(text, "<generated>");
  if (!loaded) return false;
  sim::SimMachine machine(*loaded.scenario);
  sim::Player player(*loaded.scenario, machine, false);
  const sim::RunRecord run = player.Play();
  const sim::ReportJson report = sim::BuildReport(run, machine);
  benchmark::DoNotOptimize(report);
  return run.end == sim::RunEnd::Ok;
}

void BM_Family(benchmark::State& state, std::string family) {
  const int size = static_cast<int>(state.range(0));
  const std::optional<std::string> text = bench::WriteScenario(family, size);
  if (!text) {
    state.SkipWithError("no such size in the family");
    return;
  }
  for (auto _ : state) {
    if (!PlayGenerated(*text)) {
      state.SkipWithError("the generated scenario did not play through");
      break;
    }
  }
  state.counters["units"] = size;
}

struct Sizes {
  const char* family;
  std::vector<int> sizes;
};
const std::vector<Sizes> kSizes = {
    {"chain", {10, 20, 40, 80, 160}},  {"deep", {10, 20, 40, 80, 160}},
    {"chains", {1, 2, 4, 8, 15}},
    {"slots", {2, 4, 8, 16, 31}},      {"cycles", {25, 50, 100, 200, 400}},
    {"nested", {4, 8, 16, 32, 60}},    {"side", {2, 4, 8, 16, 32}},
};

// Collects each run's time by family and size, then prints the fit after the console's table.
class FitReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();  // "BM_Family/chain/units:10"
      const std::size_t first = name.find('/');
      const std::size_t second = name.find('/', first + 1);
      const std::size_t colon = name.rfind(':');
      if (first == std::string::npos || second == std::string::npos || colon == std::string::npos) {
        continue;
      }
      const std::string family = name.substr(first + 1, second - first - 1);
      const double size = std::stod(name.substr(colon + 1));
      points_[family].push_back({size, run.GetAdjustedRealTime()});  // in the run's time unit
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-8s %14s %14s %14s %12s\n", "family", "fixed (ms)", "per unit (ms)",
                "n^2 term (ms)", "n^2 share");
    for (const auto& [family, points] : points_) {
      const bench::Growth growth = bench::FitGrowth(points);
      std::printf("%-8s %14.3f %14.4f %14.6f %11.1f%%\n", family.c_str(), growth.constant,
                  growth.linear, growth.quadratic, 100 * growth.quadratic_share_at_largest);
    }
  }

 private:
  std::map<std::string, std::vector<bench::Point>> points_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Sizes& family : kSizes) {
    auto* b = benchmark::RegisterBenchmark(("BM_Family/" + std::string(family.family)).c_str(),
                                           BM_Family, std::string(family.family));
    b->ArgName("units")->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int size : family.sizes) b->Arg(size);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FitReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
