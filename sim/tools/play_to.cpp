/*
 * Cuts a copy of a scenario after the requested point, runs what is left on a simulated machine
 * and collects the record, the report and the lspci dump. EventsToPlay turns the point into a
 * number of events, and PlayTo shortens the copy to that number before it builds the machine and
 * the player, so the caller's scenario stays as it was. A point that is not found and an exception
 * from the run both come back as nothing, with the error text set.
 */
#include "tools/play_to.h"

#include <variant>

#include "machine/machine.h"
#include "run/player.h"

namespace ferro::sim {
namespace {

// Digits, however many: a step past the scenario's end is out of range, not a label.
bool IsNumber(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// How many events to play for `at`, or nothing with `error` set.
std::optional<std::size_t> EventsToPlay(const scenario::Scenario& scenario, const std::string& at,
                                        std::string& error) {
  const std::size_t count = scenario.events.size();
  // A text of digits is always taken as a step, so a snapshot labelled 3 cannot be reached by its
  // label.
  if (IsNumber(at)) {
    // The length is tested first, so stoul never sees a number too long for it. Steps count from
    // 0, so step 3 plays 4 events.
    if (at.size() > 9 || std::stoul(at) >= count) {
      error = "step " + at + " is out of range: the scenario has " + std::to_string(count) +
              (count == 1 ? " event (step 0)" : " events (steps 0.." + std::to_string(count - 1) + ")");
      return std::nullopt;
    }
    return std::stoul(at) + 1;
  }
  std::string labels;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* snapshot = std::get_if<scenario::SnapshotEvent>(&scenario.events[i].kind);
    if (!snapshot) continue;
    if (snapshot->label.value == at) return i + 1;
    labels += (labels.empty() ? "" : ", ") + snapshot->label.value;
  }
  error = "no step or snapshot \"" + at + "\" in the scenario (" +
          (labels.empty() ? "it takes no snapshot" : "snapshots: " + labels) + ")";
  return std::nullopt;
}

}  // namespace

std::optional<PlayedTo> PlayTo(const scenario::Scenario& whole, const std::optional<std::string>& at,
                               std::string& error) {
  scenario::Scenario scenario = whole;
  PlayedTo played;
  played.where = "the end";
  if (at) {
    auto events = EventsToPlay(scenario, *at, error);
    if (!events) return std::nullopt;
    scenario.events.resize(*events);
    played.where = IsNumber(*at) ? "step " + *at : "snapshot \"" + *at + "\"";
  }
  try {
    SimMachine machine(scenario);
    Player player(scenario, machine, /*irps=*/false);
    played.run = player.Play();
    played.report = BuildReport(played.run, machine);
    played.lspci_dump = machine.hardware().lspci_dump();
  } catch (const std::exception& failure) {
    error = scenario.file + ": the machine could not be run: " + failure.what();
    return std::nullopt;
  }
  return played;
}

}  // namespace ferro::sim
