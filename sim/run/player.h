// Plays a scenario's events on its machine, one at a time, running the machine to quiescence
// after each, and keeps what the report needs beyond the platform's own records.
#pragma once

#include "machine/machine.h"
#include "report/run_record.h"
#include "report/tree_view.h"
#include "run/alert_events.h"
#include "run/user_session.h"
#include "scenario/model.h"

namespace ferro::sim {

// What a step keeps of the machine as it left it (function lists, child filters, the alert
// device, snapshots): the report and a full timeline read them; a quiet timeline without a
// report reads none.
enum class StepViews { Record, Skip };

class Player {
 public:
  Player(const scenario::Scenario& scenario, SimMachine& machine, bool irps,
         StepViews views = StepViews::Record);
  // Plays every event in order; stops at a bug check (or a break point when the scenario says
  // stop). The machine stays as the run left it, for the report.
  RunRecord Play();
  // Plays one event outside a run, keeping no record of it (a soak plays millions), and waits
  // until the machine is quiet; what the player has to say about it ("" when nothing).
  std::string PlayUnrecorded(const scenario::Event& event);

 private:
  // Plays one event; returns what the player itself has to say about it ("" when nothing).
  std::string PlayEvent(const scenario::Event& event, StepRecord& step);
  std::string Insert(const scenario::InsertEvent& event);
  std::string Remove(uint32_t slot, bool surprise);
  std::string DevicePower(const scenario::DevicePowerEvent& event);
  std::string Fail(const scenario::FailEvent& event, const std::string& text);
  std::string Snapshot(const scenario::SnapshotEvent& event, int step);

  const scenario::Scenario& scenario_;
  SimMachine& machine_;
  const StepViews views_;
  AlertEvents alert_;
  RunRecord run_;
  // The tree and ferrofilt's child filters as the last step left them, which the next step's
  // changes are taken against.
  TreeView tree_;
  std::vector<ChildFilterView> filters_;
  UserSession user_;
};

}  // namespace ferro::sim
