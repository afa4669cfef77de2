// Inserts a card into a slot and removes it again, COUNT times, on one booted machine, and prints
// the process's resident memory as it goes: a run of any length must stay in flat memory. Each
// cycle is played as a scenario's insert and remove events are, without a report (a report
// holds every step, so it grows with the run by design).
//   soak COUNT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kernel/bugcheck.h"
#include "kernel/system.h"
#include "machine/machine.h"
#include "run/player.h"
#include "scenario/load.h"
#include "scenario_gen.h"

namespace {

// VmRSS and VmHWM (the peak) of this process, in KiB.
struct Memory {
  long resident = 0, peak = 0;
};
Memory MemoryNow() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.resident = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) memory.peak = std::atol(line.c_str() + 6);
  }
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc == 2 ? std::atol(argv[1]) : 0;
  if (count <= 0) {
    std::fprintf(stderr, "usage: soak COUNT (insert/remove cycles, at least 1)\n");
    return 2;
  }
  // One cycle's scenario gives the machine, the card and the two events.
  const auto text = ferro::bench::WriteScenario("cycles", 1);
  ferro::scenario::LoadResult loaded = ferro::scenario::LoadScenarioText(*text, "soak.yaml");
  if (!loaded) {
    std::fprintf(stderr, "soak: %s\n", loaded.messages.front().c_str());
    return 1;
  }
  const ferro::scenario::Scenario& scenario = *loaded.scenario;
  // Nothing reads the kernel's records of the run: it keeps none.
  ferro::sim::SimMachine machine(scenario, kernel::records::None);
  ferro::sim::Player player(scenario, machine, false);
  try {
    player.PlayUnrecorded(scenario.events[0]);  // boot
    long next_report = 1;
    for (long cycle = 1; cycle <= count; ++cycle) {
      for (std::size_t event = 1; event <= 2; ++event) {
        const std::string outcome = player.PlayUnrecorded(scenario.events[event]);
        if (!outcome.empty()) {
          std::fprintf(stderr, "soak: cycle %ld: %s\n", cycle, outcome.c_str());
          return 1;
        }
      }
      machine.hardware().clear_write_log();
      if (cycle == next_report || cycle == count) {
        const Memory memory = MemoryNow();
        std::printf("%9ld cycles: resident %6ld KiB, peak %6ld KiB\n", cycle, memory.resident,
                    memory.peak);
        std::fflush(stdout);
        next_report *= 10;
      }
    }
  } catch (const kernel::BugCheckException& stop) {
    std::fprintf(stderr, "soak: bug check: %s\n", stop.what());
    return 1;
  }
  return 0;
}
