/*
 * Checks a shortened JSON excerpt against the real report and describes the first difference met.
 * ParseExcerpt turns the text into JSON, EntriesAt gathers the candidates at a path, and Mismatch
 * or MismatchWithAny compares; an empty optional means a match. The entries are pointers into the
 * report, so it must outlive them unchanged.
 */
#include "excerpt_match.h"

#include <algorithm>
#include <sstream>

namespace ferro::docs {
namespace {

constexpr std::string_view kCut = "...";

// Returns a line counted from 0. The clamp covers an error at the closing brace ParseExcerpt adds,
// which lies past the end of the text.
int LineOfByte(const std::string& text, std::size_t byte) {
  byte = std::min(byte, text.size());
  return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(byte), '\n'));
}

std::string Shown(const Json& value) {
  std::string text = value.dump();
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

std::optional<std::string> MismatchAt(const Json& excerpt, const Json& real, const std::string& where) {
  if (excerpt.is_string()) {
    const std::string& wanted = excerpt.get_ref<const std::string&>();
    // A string ending in the cut mark matches by its beginning: "abc..." accepts "abcdef", and
    // "..." alone accepts any string. Other strings fall through to the equality test at the end.
    if (wanted.size() >= kCut.size() && wanted.compare(wanted.size() - kCut.size(), kCut.size(), kCut) == 0) {
      const std::string start = wanted.substr(0, wanted.size() - kCut.size());
      if (real.is_string() && real.get_ref<const std::string&>().compare(0, start.size(), start) == 0) {
        return std::nullopt;
      }
      return where + ": " + Shown(real) + " does not begin with \"" + start + "\"";
    }
  }
  if (excerpt.is_object()) {
    if (!real.is_object()) return where + ": an object in the excerpt, " + Shown(real) + " in the report";
    // The excerpt may leave keys out but not reorder them. Against keys a, b, c, an excerpt with
    // a, c passes (positions 0, 2), while c, a fails because 0 is below 2.
    std::ptrdiff_t previous = -1;
    std::string previous_key;
    for (const auto& [key, value] : excerpt.items()) {
      const auto found = real.find(key);
      if (found == real.end()) return where + ": no key \"" + key + "\" in the report";
      const std::ptrdiff_t position = std::distance(real.begin(), found);
      if (position < previous) {
        return where + ": \"" + key + "\" comes before \"" + previous_key + "\" in the report";
      }
      previous = position;
      previous_key = key;
      if (auto difference = MismatchAt(value, *found, where + "." + key)) return difference;
    }
    return std::nullopt;
  }
  if (excerpt.is_array()) {
    if (!real.is_array()) return where + ": a list in the excerpt, " + Shown(real) + " in the report";
    if (excerpt.size() > real.size()) {
      return where + ": " + std::to_string(excerpt.size()) + " entries in the excerpt, " +
             std::to_string(real.size()) + " in the report";
    }
    // Entries are compared index by index, so a list can be shortened only at its end: [1, 2]
    // matches [1, 2, 3], but [2, 3] fails at index 0.
    for (std::size_t i = 0; i < excerpt.size(); ++i) {
      if (auto difference = MismatchAt(excerpt[i], real[i], where + "[" + std::to_string(i) + "]")) {
        return difference;
      }
    }
    return std::nullopt;
  }
  if (excerpt != real) return where + ": " + Shown(excerpt) + " in the excerpt, " + Shown(real) + " in the report";
  return std::nullopt;
}

// A list stands for its entries.
void AddEntries(const Json& value, std::vector<const Json*>& into) {
  if (value.is_array()) {
    for (const Json& entry : value) into.push_back(&entry);
  } else {
    into.push_back(&value);
  }
}

}  // namespace

Json ParseExcerpt(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that doesn't start with a brace is taken as bare members, such as "steps": 3, and wrapped
  // to make it an object.
  const bool whole_object = first != std::string::npos && text[first] == '{';
  const std::string source = whole_object ? text : "{" + text + "}";
  try {
    Json parsed = Json::parse(source);
    if (!parsed.is_object()) throw ExcerptError{0, "not an object"};
    return parsed;
  } catch (const Json::parse_error& error) {
    // The parser counts bytes from 1. In wrapped text, byte 12 is index 11 there and index 10 in
    // the caller's text, so the reported line fits what the page shows.
    std::size_t byte = error.byte == 0 ? 0 : error.byte - 1;
    if (!whole_object && byte > 0) --byte;  // the brace put in front
    throw ExcerptError{LineOfByte(text, byte), error.what()};
  }
}

std::optional<std::string> Mismatch(const Json& excerpt, const Json& real) {
  return MismatchAt(excerpt, real, "excerpt");
}

// Lists are opened at each step, so "snapshots.devices" collects the devices of every snapshot
// that has that key; values without it drop out. An empty path leaves the report itself as the
// entry.
std::vector<const Json*> EntriesAt(const Json& report, const std::string& path) {
  std::vector<const Json*> reached{&report};
  std::istringstream keys(path);
  for (std::string key; std::getline(keys, key, '.');) {
    std::vector<const Json*> within;
    for (const Json* value : reached) AddEntries(*value, within);
    reached.clear();
    for (const Json* value : within) {
      if (value->is_object() && value->contains(key)) reached.push_back(&(*value)[key]);
    }
  }
  std::vector<const Json*> entries;
  for (const Json* value : reached) AddEntries(*value, entries);
  return entries;
}

std::optional<std::string> MismatchWithAny(const Json& excerpt, const std::vector<const Json*>& entries) {
  if (entries.empty()) return "the report has no entries there";
  std::optional<std::string> closest;
  // Starting below zero makes the first failing entry the closest even when no key matches, so
  // closest is set when it is dereferenced at the end. On a tie the earlier entry stays.
  int best = -1;
  for (const Json* entry : entries) {
    auto difference = Mismatch(excerpt, *entry);
    if (!difference) return std::nullopt;
    int matching = 0;
    if (excerpt.is_object() && entry->is_object()) {
      for (const auto& [key, value] : excerpt.items()) {
        // Top-level keys are scored one by one, regardless of their order, to pick the difference
        // most useful to the reader.
        if (entry->contains(key) && !Mismatch(value, (*entry)[key])) ++matching;
      }
    }
    if (matching > best) {
      best = matching;
      closest = std::move(difference);
    }
  }
  return "no entry matches; the closest: " + *closest;
}

}  // namespace ferro::docs
