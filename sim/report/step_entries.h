// A report list split by step, in one pass over it: the timeline walks the steps in order and
// takes each step's entries by reference, instead of scanning every list at every step.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "report/report.h"

namespace ferro::sim {

// The step an entry names under `key`: an integer of 0 or more; nothing otherwise.
std::optional<int> StepOf(const ReportJson& entry, const char* key = "step");

class StepEntries {
 public:
  StepEntries() = default;
  // Every entry of `list` (a JSON array), placed in the steps its `keys` name; an entry whose
  // keys name the same step twice is there once.
  explicit StepEntries(const ReportJson& list, std::initializer_list<const char*> keys = {"step"});
  // The same for entries already in the order they are to be read in.
  explicit StepEntries(const std::vector<const ReportJson*>& entries,
                       std::initializer_list<const char*> keys = {"step"});

  // The entries of a step, in the list's order; none for a step no entry names.
  std::span<const ReportJson* const> operator[](int step) const;

 private:
  void Split(const std::vector<const ReportJson*>& entries, std::initializer_list<const char*> keys);

  std::vector<std::size_t> starts_;  // step s holds entries_[starts_[s]] .. entries_[starts_[s + 1]]
  std::vector<const ReportJson*> entries_;
};

}  // namespace ferro::sim
