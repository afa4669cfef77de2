/*
 * Turns a JSON list into an index by step, so that a lookup is a slice of one pointer array and
 * not a search. Both constructors pass pointers to Split, which fills the offsets and entries that
 * operator[] reads. The entries themselves stay in the report, which must outlive the index.
 */
#include "report/step_entries.h"

#include <utility>

namespace ferro::sim {

std::optional<int> StepOf(const ReportJson& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return std::nullopt;
  const int step = found->get<int>();
  if (step < 0) return std::nullopt;
  return step;
}

StepEntries::StepEntries(const ReportJson& list, std::initializer_list<const char*> keys) {
  std::vector<const ReportJson*> entries;
  if (list.is_array()) {
    entries.reserve(list.size());
    for (const ReportJson& entry : list) entries.push_back(&entry);
  }
  Split(entries, keys);
}

StepEntries::StepEntries(const std::vector<const ReportJson*>& entries,
                         std::initializer_list<const char*> keys) {
  Split(entries, keys);
}

// A counting sort by step, which keeps the list's order within each step.
void StepEntries::Split(const std::vector<const ReportJson*>& entries,
                        std::initializer_list<const char*> keys) {
  std::vector<std::pair<int, const ReportJson*>> placed;
  placed.reserve(entries.size());
  int last = -1;
  for (const ReportJson* entry : entries) {
    std::optional<int> earlier;
    for (const char* key : keys) {
      const std::optional<int> step = StepOf(*entry, key);
      // An entry issued and completed in step 4 is placed there once.
      if (!step || step == earlier) continue;
      placed.emplace_back(*step, entry);
      if (*step > last) last = *step;
      earlier = step;
    }
  }
  // One slot past the last step gives that step an end too: entries in steps 0, 2 and 2 are
  // counted as 0, 1, 0, 2 and summed to offsets 0, 1, 1, 3, so step 1 is empty.
  starts_.assign(static_cast<std::size_t>(last) + 2, 0);
  for (const auto& [step, entry] : placed) ++starts_[static_cast<std::size_t>(step) + 1];
  for (std::size_t i = 1; i < starts_.size(); ++i) starts_[i] += starts_[i - 1];
  entries_.resize(placed.size());
  // The cursors are a copy because starts_ must keep the offsets for lookups.
  std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
  for (const auto& [step, entry] : placed) entries_[next[static_cast<std::size_t>(step)]++] = entry;
}

std::span<const ReportJson* const> StepEntries::operator[](int step) const {
  // Also covers a default-built index, whose starts_ is empty.
  if (step < 0 || static_cast<std::size_t>(step) + 1 >= starts_.size()) return {};
  const std::size_t first = starts_[static_cast<std::size_t>(step)];
  return std::span<const ReportJson* const>(entries_).subspan(first, starts_[static_cast<std::size_t>(step) + 1] - first);
}

}  // namespace ferro::sim
