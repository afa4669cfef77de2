/*
 * Turns a callgrind profile into call edges, then sums the edges that lead into each requested
 * function. The reading loop is a small state machine: an "fn=" line sets the caller, "cfn=" the
 * callee, and "calls=" makes the next cost line count towards that pair, so the order of the lines
 * matters. Names gives functions integer ids that index its list, which lets the edges be keyed by
 * number and matched by text only at the end. An error returns early, with no costs filled in.
 */
#include "callgrind_calls.h"

#include <cctype>
#include <map>
#include <sstream>
#include <unordered_map>

namespace ferro::bench {
namespace {

// "F'2" -> "F": callgrind's name of a nested activation, without its depth.
std::string_view WithoutDepth(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  // Digits alone are not a depth: "crc32" has no apostrophe before them and stays whole. The
  // result is a view into the caller's string.
  if (end < name.size() && end > 0 && name[end - 1] == '\'') return name.substr(0, end - 1);
  return name;
}

bool Matches(std::string_view name, const std::string& wanted) {
  if (name == wanted) return true;
  // Wanted "F" finds "F(int)" and "F(bool)", whose costs are then added together, but not "Fx".
  return name.size() > wanted.size() && name.substr(0, wanted.size()) == wanted &&
         name[wanted.size()] == '(';
}

// Function names, compressed ("(12) name" the first time, "(12)" after) or not.
class Names {
 public:
  // The id of the function a "fn=" or "cfn=" line names.
  int Id(const std::string& text) {
    std::string name = text;
    if (!text.empty() && text[0] == '(') {
      const std::size_t close = text.find(')');
      const std::string key = text.substr(0, close + 1);
      name = close + 1 < text.size() ? text.substr(close + 1) : "";
      while (!name.empty() && name[0] == ' ') name.erase(0, 1);
      auto found = compressed_.find(key);
      if (found != compressed_.end()) return found->second;
      // Two numbers given to the same name get separate ids; the final matching goes by name, so
      // the edges of both are still summed.
      return compressed_[key] = Add(name);
    }
    auto found = by_name_.find(name);
    return found != by_name_.end() ? found->second : Add(name);
  }
  const std::vector<std::string>& all() const { return names_; }

 private:
  int Add(const std::string& name) {
    const int id = static_cast<int>(names_.size());
    names_.push_back(name);
    by_name_.emplace(name, id);
    return id;
  }
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> by_name_;
  std::unordered_map<std::string, int> compressed_;
};

bool IsCostLine(const std::string& line) {
  return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
                           line[0] == '-' || line[0] == '*');
}

}  // namespace

ProfileCosts InclusiveCosts(std::istream& profile, const std::vector<std::string>& functions) {
  ProfileCosts result;
  Names names;
  std::size_t positions = 1;
  int current = -1, target = -1;
  bool call_cost_next = false, skip_next = false;
  // Cost of the calls from one function into another, and the number of calls.
  std::map<std::pair<int, int>, std::pair<uint64_t, uint64_t>> calls;
  uint64_t pending_calls = 0;
  uint64_t summary = 0;
  bool totals_seen = false;
  std::string line;
  int number = 0;
  while (std::getline(profile, line)) {
    ++number;
    auto value = [&](std::size_t prefix) { return line.substr(prefix); };
    if (line.rfind("positions:", 0) == 0) {
      std::istringstream words(value(10));
      std::string word;
      positions = 0;
      while (words >> word) ++positions;
    } else if (line.rfind("fn=", 0) == 0) {
      current = names.Id(value(3));
    } else if (line.rfind("cfn=", 0) == 0) {
      target = names.Id(value(4));
    } else if (line.rfind("calls=", 0) == 0) {
      if (target < 0 || current < 0) {
        result.error = "line " + std::to_string(number) + ": a call without a caller or a callee";
        return result;
      }
      // For "calls=3 10" the conversion stops at the space and gives 3, the call count.
      pending_calls = std::stoull(value(6));
      call_cost_next = true;
    } else if (line.rfind("jump=", 0) == 0 || line.rfind("jcnd=", 0) == 0) {
      skip_next = true;  // the jump's position line follows, with no cost of its own
    } else if (line.rfind("totals:", 0) == 0) {
      result.total = std::stoull(value(7));
      totals_seen = true;
    } else if (line.rfind("summary:", 0) == 0) {
      summary = std::stoull(value(8));
    } else if (IsCostLine(line)) {
      if (skip_next) {
        skip_next = false;
        continue;
      }
      // Other cost lines are a function's self cost, already contained in the cost of the calls
      // into it.
      if (!call_cost_next) continue;
      call_cost_next = false;
      std::istringstream words(line);
      std::string word;
      // Steps over the position columns to the first event: with "positions: instr line" there are
      // two, so "0x40 16 400" yields 400.
      for (std::size_t i = 0; i < positions && words >> word; ++i) {
      }
      uint64_t cost = 0;
      if (words >> word) cost = std::stoull(word);
      auto& edge = calls[{current, target}];
      edge.first += cost;
      edge.second += pending_calls;
      // The callee serves one call record; a further "calls=" without its own "cfn=" is then
      // reported as an error.
      target = -1;
    }
  }
  if (!totals_seen) result.total = summary;
  if (result.total == 0) {
    result.error = "no totals: not a callgrind profile, or an empty one";
    return result;
  }

  const std::vector<std::string>& all = names.all();
  for (const std::string& function : functions) {
    // Added before any match, so a function without recorded calls still gets its entry, with
    // zeros.
    InclusiveCost& cost = result.costs.emplace_back();
    cost.function = function;
    for (const auto& [edge, total] : calls) {
      // Only the outermost activations: a nested one ("F'2", or F called by F itself when
      // recursion is not told apart) is inside one of them already.
      if (Matches(all[edge.second], function) && !Matches(WithoutDepth(all[edge.first]), function)) {
        cost.cost += total.first;
        cost.calls += total.second;
      }
    }
  }
  return result;
}

}  // namespace ferro::bench
