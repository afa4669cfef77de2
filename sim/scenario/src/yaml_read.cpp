/*
 * Checks YAML nodes against the kind of value a field wants, and reports mismatches to the shared
 * Problems under the field's path and position. A mapping is first copied into a list of entries;
 * callers take the keys they know, pass the values to the scalar and list readers, and finish last
 * so that leftover keys come out as unknown. Reading can go on after a problem, so one run can
 * report several. The nodes only point into the parsed documents, which must outlive every Value
 * made here.
 */
#include "yaml_read.h"

#include <string>

#include "text_forms.h"

namespace ferro::scenario {
namespace {

// yaml-cpp marks an implicit null (a key with nothing after it) nowhere; such a value is
// reported at its key instead.
SourcePosition PositionOr(const YamlNode& node, SourcePosition fallback) {
  SourcePosition where = PositionOf(node.Mark());
  return where.line == 0 ? fallback : where;
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so quoting turns 12 or true
// into text.
bool IsPlain(const YamlNode& node) { return node.Tag() == "?"; }

}  // namespace

MapReader::MapReader(Problems& problems, const Value& value)
    : problems_(problems), path_(value.path), where_(value.where) {
  if (value.node.IsNull()) {
    // Counting as a mapping lets Require still report the keys that are missing.
    is_mapping_ = true;
    return;
  }
  if (!value.node.IsMap()) {
    problems_.Add(where_, (path_.empty() ? std::string("the scenario") : path_.Text()) + ": expected a mapping, got " +
                              Describe(value.node));
    // With is_mapping_ still false and no entries, Require and Finish stay silent after this one
    // report.
    return;
  }
  is_mapping_ = true;
  entries_.reserve(value.node.size());
  for (const auto& [key_node, value_node] : value.node.Pairs()) {
    SourcePosition key_where = PositionOf(key_node.Mark());
    if (!key_node.IsScalar()) {
      problems_.Add(key_where, path_ + ": a key must be a word, got " + Describe(key_node));
      continue;
    }
    std::string key = key_node.Scalar();
    FieldPath key_path = path_.Key(key);
    bool duplicate = false;
    for (const Entry& entry : entries_) {
      if (entry.key == key) {
        problems_.Add(key_where, key_path + ": given twice (first at line " +
                                     std::to_string(entry.key_where.line) + ")");
        duplicate = true;
        break;
      }
    }
    // The first value wins, and leaving the repeat out keeps Finish from reporting it again as
    // unknown.
    if (duplicate) continue;
    entries_.push_back({key, {value_node, std::move(key_path), PositionOr(value_node, key_where)}, key_where});
  }
}

std::optional<Value> MapReader::Take(std::string_view key) {
  for (Entry& entry : entries_) {
    if (entry.key == key) {
      entry.taken = true;
      return entry.value;
    }
  }
  return std::nullopt;
}

std::optional<Value> MapReader::Require(std::string_view key) {
  auto value = Take(key);
  if (!value && is_mapping_) {
    problems_.Add(where_, path_.Key(key) + ": missing");
  }
  return value;
}

// Does not mark the key as taken: one that is only asked about here is still reported by Finish.
bool MapReader::Has(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.key == key) return true;
  }
  return false;
}

void MapReader::Finish() {
  for (const Entry& entry : entries_) {
    if (!entry.taken) problems_.Add(entry.key_where, entry.value.path + ": unknown key");
  }
}

std::vector<Value> SequenceItems(Problems& problems, const Value& value) {
  std::vector<Value> items;
  if (value.node.IsNull()) return items;
  if (!value.node.IsSequence()) {
    problems.Add(value.where, value.path + ": expected a list, got " + Describe(value.node));
    return items;
  }
  std::size_t index = 0;
  for (const YamlNode& item : value.node.Items()) {
    // Null items are counted too, so the index in the path matches the place in the list; an item
    // without a position of its own takes the list's.
    items.push_back({item, value.path.Item(index++),
                     PositionOr(item, value.where)});
  }
  return items;
}

std::string Describe(const YamlNode& node) {
  if (node.IsMap()) return "a mapping";
  if (node.IsSequence()) return "a list";
  if (node.IsNull()) return "nothing";
  return "\"" + node.Scalar() + "\"";
}

std::optional<std::string> ReadScalar(Problems& problems, const Value& value) {
  if (!value.node.IsScalar()) {
    problems.Add(value.where, value.path + ": expected a word or text, got " + Describe(value.node));
    return std::nullopt;
  }
  return value.node.Scalar();
}

std::optional<std::uint64_t> ReadNumber(Problems& problems, const Value& value, std::uint64_t min,
                                        std::uint64_t max) {
  auto fail = [&](const std::string& what) {
    problems.Add(value.where, value.path + ": " + what);
    return std::nullopt;
  };
  if (!value.node.IsScalar()) return fail("expected a number, got " + Describe(value.node));
  const std::string& text = value.node.Scalar();
  // A quoted "12" is text in YAML; taking it as a number would hide a mistake elsewhere.
  auto number = IsPlain(value.node) ? ParseNumber(text) : std::nullopt;
  // With a range of 0..255, 99999999999999999999 does not parse but is reported out of range here,
  // 0x100 parses and fails the check below, and a quoted "12" gets the message about the expected
  // form.
  if (!number && IsPlain(value.node) && LooksLikeNumber(text)) {
    return fail(text + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  }
  if (!number) return fail("expected a number (decimal or 0x hex), got " + Describe(value.node));
  if (*number < min || *number > max) {
    return fail(text + " is out of range " + std::to_string(min) + ".." + std::to_string(max));
  }
  return number;
}

bool ReadBool(Problems& problems, const Value& value, Located<bool>& out) {
  // Only the two lower-case words count; yes, True and a quoted "true" are refused.
  if (value.node.IsScalar() && IsPlain(value.node)) {
    const std::string& text = value.node.Scalar();
    if (text == "true" || text == "false") {
      out = {text == "true", value.where, true};
      return true;
    }
  }
  problems.Add(value.where, value.path + ": expected true or false, got " + Describe(value.node));
  return false;
}

bool ReadString(Problems& problems, const Value& value, Located<std::string>& out) {
  auto text = ReadScalar(problems, value);
  if (!text) return false;
  // An empty quoted text gets this far; a key with nothing after it is null and was refused by
  // ReadScalar.
  if (text->empty()) {
    problems.Add(value.where, value.path + ": must not be empty");
    return false;
  }
  out = {*text, value.where, true};
  return true;
}

}  // namespace ferro::scenario
