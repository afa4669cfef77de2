/*
 * Builds immutable lists of functions that share storage with an earlier list wherever nothing
 * changed. Entries are shared pointers to const data, so a list can hand out another's entries
 * without copying and stays valid after that other list is gone.
 */
#include "report/function_list.h"

#include <unordered_map>

namespace ferro::sim {
namespace {

// Two absent windows count as equal, and one absent against one present as different.
bool SameWindows(const std::optional<pcihw::BridgeWindows>& a, const std::optional<pcihw::BridgeWindows>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->io == b->io && a->memory == b->memory && a->prefetch == b->prefetch);
}

}  // namespace

// Decides what may be shared. A field left out of this comparison would let a changed function
// keep its older entry, and the list would report the old value.
bool SameFunction(const pcihw::FunctionInfo& a, const pcihw::FunctionInfo& b) {
  return a.id == b.id && a.segment == b.segment && a.bus == b.bus && a.device == b.device &&
         a.function == b.function && a.slot == b.slot && a.secondary == b.secondary &&
         SameWindows(a.windows, b.windows) && a.power == b.power && a.config == b.config &&
         a.power_on == b.power_on;
}

FunctionList::FunctionList(std::vector<pcihw::FunctionInfo> functions) {
  auto entries = std::make_shared<Entries>();
  entries->reserve(functions.size());
  for (pcihw::FunctionInfo& function : functions) {
    entries->push_back(std::make_shared<const pcihw::FunctionInfo>(std::move(function)));
  }
  entries_ = std::move(entries);
}

// Matches functions by id, so a function that only moved in the order still shares its entry.
FunctionList::FunctionList(const FunctionList& before, std::vector<pcihw::FunctionInfo> now) {
  const Entries& earlier = before.entries();
  // Most steps keep the machine's order: each function is first looked for where it was.
  std::unordered_map<uint32_t, const Entry*> by_id;
  auto earlier_entry = [&](std::size_t index, pcihw::FunctionId id) -> const Entry* {
    if (index < earlier.size() && earlier[index]->id == id) return &earlier[index];
    // The index by id is built at the first miss only. Its pointers refer to entries of the
    // earlier list, which outlives this constructor.
    if (by_id.empty()) {
      for (const Entry& entry : earlier) by_id.emplace(static_cast<uint32_t>(entry->id), &entry);
    }
    auto found = by_id.find(static_cast<uint32_t>(id));
    return found == by_id.end() ? nullptr : found->second;
  };
  auto entries = std::make_shared<Entries>();
  entries->reserve(now.size());
  bool all_shared = now.size() == earlier.size();
  for (std::size_t index = 0; index < now.size(); ++index) {
    const Entry* was = earlier_entry(index, now[index].id);
    // The comparison must come before the move below, which empties the new value.
    if (was && SameFunction(**was, now[index])) {
      entries->push_back(*was);
    } else {
      entries->push_back(std::make_shared<const pcihw::FunctionInfo>(std::move(now[index])));
    }
    // When the sizes differ the flag starts false, and the short circuit keeps earlier[index] from
    // being read past its end.
    all_shared = all_shared && entries->back() == earlier[index];
  }
  if (all_shared) {
    entries_ = before.entries_;
  } else {
    entries_ = std::move(entries);
  }
}

const FunctionList::Entries& FunctionList::entries() const {
  // A default-constructed list holds no vector; the shared empty one lets iteration and size work
  // on it.
  static const Entries none;
  return entries_ ? *entries_ : none;
}

}  // namespace ferro::sim
