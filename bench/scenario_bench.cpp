// The built-in scenario end to end, as `ferrosim run` does it but in-process: the text parsed
// into a scenario, the machine booted and powered on, every event played to quiescence, and the
// report built from the run's records. What a batch of scenarios costs is this, times the batch.
#include <benchmark/benchmark.h>

#include <optional>

#include "machine/machine.h"
#include "report/report.h"
#include "run/player.h"
#include "scenario/load.h"

namespace {

using namespace ferro;

// Plays the scenario once; its report, or nothing when it could not be played through.
std::optional<sim::ReportJson> PlayOnce(bool irps) {
  scenario::LoadResult loaded =
      scenario::LoadScenarioText(scenario::BuiltinScenarioText(), "<built-in>");
  if (!loaded) return std::nullopt;
  sim::RunRecord run;
  sim::ReportJson report;
  {
    sim::SimMachine machine(*loaded.scenario);
    sim::Player player(*loaded.scenario, machine, irps);
    run = player.Play();
    report = sim::BuildReport(run, machine);
  }
  if (run.end != sim::RunEnd::Ok) return std::nullopt;
  return report;
}

void BM_BuiltinScenario(benchmark::State& state) {
  const bool irps = state.range(0) != 0;
  // Every run in the process must give the first run's report: a run that ends early, or one
  // that sees what an earlier run left behind, is not a measurement of one scenario.
  const std::optional<sim::ReportJson> expected = PlayOnce(irps);
  if (!expected) {
    state.SkipWithError("the built-in scenario did not play through");
    return;
  }
  for (auto _ : state) {
    const std::optional<sim::ReportJson> report = PlayOnce(irps);
    state.PauseTiming();
    const bool same = report && *report == *expected;
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("a run of the built-in scenario reported differently from the first");
      break;
    }
  }
  state.counters["scenarios/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuiltinScenario)->ArgName("irps")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
