// Playing a scenario up to a point: after a step, or up to the snapshot of a label.
#pragma once

#include <optional>
#include <string>

#include "report/report.h"
#include "scenario/model.h"

namespace ferro::sim {

struct PlayedTo {
  RunRecord run;
  ReportJson report;
  std::string lspci_dump;  // the configuration spaces at that point, as lspci -F reads them
  std::string where;       // "the end", "step 3", "snapshot \"after\""
};

// `at`: a step number, a snapshot's label, or nothing for the whole scenario. Gives nothing,
// with `error` set, when the point is not in the scenario or the machine could not run.
std::optional<PlayedTo> PlayTo(const scenario::Scenario& scenario, const std::optional<std::string>& at,
                               std::string& error);

}  // namespace ferro::sim
