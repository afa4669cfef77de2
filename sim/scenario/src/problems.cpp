/*
 * Keeps positioned messages and turns them into text lines ordered by place in the scenario file.
 * PositionOf converts yaml-cpp marks into the positions stored with the messages; Format sorts a
 * copy and has FormatProblem build each line.
 */
#include "problems.h"

#include <algorithm>

#include "scenario/load.h"
#include "text_checks.h"

namespace ferro::scenario {

void Problems::Add(SourcePosition where, std::string text) {
  problems_.push_back({where, std::move(text)});
}

std::vector<std::string> Problems::Format(const std::string& file) const {
  std::vector<Problem> sorted = problems_;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Problem& a, const Problem& b) {
    return a.where.line != b.where.line ? a.where.line < b.where.line
                                        : a.where.column < b.where.column;
  });
  std::vector<std::string> lines;
  lines.reserve(sorted.size());
  for (const Problem& problem : sorted) lines.push_back(FormatProblem(file, problem.where, problem.text));
  return lines;
}

SourcePosition PositionOf(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return {mark.line + 1, mark.column + 1};
}

std::string FormatProblem(const std::string& file, SourcePosition where, std::string_view text) {
  // A value quoted from the scenario may hold a line break; each problem stays on one line.
  return EscapeControls(file) + ":" + std::to_string(where.line) + ":" +
         std::to_string(where.column) + ": " + EscapeControls(text);
}

}  // namespace ferro::scenario
