// Reading a scenario file into the model, with every problem reported at once.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scenario/model.h"

namespace ferro::scenario {

// One problem, already formatted as "FILE:LINE:COLUMN: what is wrong, naming the field".
struct LoadResult {
  std::optional<Scenario> scenario;  // set exactly when messages is empty
  std::vector<std::string> messages; // in file order

  explicit operator bool() const { return scenario.has_value(); }
};

LoadResult LoadScenarioFile(const std::string& path);
LoadResult LoadScenarioText(std::string_view text, const std::string& file_name);
// A scenario from a stream (standard input for `run -`), named `name` in messages.
LoadResult LoadScenarioStream(std::istream& in, const std::string& name);

// The machine ferrosim plays when no scenario is given (sim/scenario/builtin.yaml).
std::string_view BuiltinScenarioText();

// The form every message about a scenario takes, for later stages that find a problem in a
// loaded scenario and want to point at the file too.
std::string FormatProblem(const std::string& file, SourcePosition where, std::string_view text);

}  // namespace ferro::scenario
