// The problems found in one scenario file, collected rather than thrown so that one run
// reports all of them.
#pragma once

#include <string>
#include <vector>

#include <yaml-cpp/mark.h>

#include "scenario/model.h"

namespace ferro::scenario {

class Problems {
 public:
  void Add(SourcePosition where, std::string text);
  bool empty() const { return problems_.empty(); }
  // Each as "FILE:LINE:COLUMN: text", in file order (the order found breaks ties).
  std::vector<std::string> Format(const std::string& file) const;

 private:
  struct Problem {
    SourcePosition where;
    std::string text;
  };
  std::vector<Problem> problems_;
};

// yaml-cpp counts from 0; messages count from 1. A node yaml-cpp made up has no mark.
SourcePosition PositionOf(const YAML::Mark& mark);

}  // namespace ferro::scenario
