// The report ferrosim wrote for an example (played by the examples.play tests).
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

inline nlohmann::json Report(const std::string& example) {
  const std::string path = std::string(EXAMPLE_REPORTS) + "/" + example + ".json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("no report " + path + " (its example was not played)");
  return nlohmann::json::parse(in);
}
