#include "scenario/load.h"

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "checks.h"
#include "problems.h"
#include "read_scenario.h"

namespace ferro::scenario {

LoadResult LoadScenarioText(std::string_view text, const std::string& file_name) {
  Problems problems;
  YAML::Node document;
  try {
    document = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& error) {
    // Nothing after a syntax error can be trusted: this is the one message.
    problems.Add(PositionOf(error.mark), "not valid YAML: " + error.msg);
    return {std::nullopt, problems.Format(file_name)};
  }
  std::vector<std::size_t> event_indices;
  Scenario scenario = ReadScenario(problems, document, event_indices);
  std::set<std::uint32_t> occupied = CheckMachine(problems, scenario);
  CheckEvents(problems, scenario, occupied, event_indices);
  if (!problems.empty()) return {std::nullopt, problems.Format(file_name)};
  scenario.file = file_name;
  return {std::move(scenario), {}};
}

LoadResult LoadScenarioFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, {path + ": cannot be read"}};
  std::ostringstream text;
  text << file.rdbuf();
  return LoadScenarioText(text.str(), path);
}

}  // namespace ferro::scenario
