// Typed reading of YAML nodes into Located values. Every reader reports what is wrong
// with the node, naming the field by its path ("machine.devices[1].bridge.secondary"), and
// leaves the target untouched when the node cannot be read.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field_path.h"
#include "problems.h"
#include "scenario/model.h"
#include "yaml_tree.h"

namespace ferro::scenario {

// A node together with its name in messages and the position to report it at.
struct Value {
  YamlNode node;
  FieldPath path;
  SourcePosition where;
};

// The keys of one mapping. Keys are taken by the code that knows them; Finish() reports the
// ones nobody took. A null node (a key with nothing after it) reads as an empty mapping.
class MapReader {
 public:
  MapReader(Problems& problems, const Value& value);

  bool IsMapping() const { return is_mapping_; }
  SourcePosition where() const { return where_; }
  const FieldPath& path() const { return path_; }

  std::optional<Value> Take(std::string_view key);
  // As Take, and reports the key missing when it is.
  std::optional<Value> Require(std::string_view key);
  bool Has(std::string_view key) const;
  void Finish();

 private:
  struct Entry {
    std::string key;
    Value value;
    SourcePosition key_where;
    bool taken = false;
  };
  Problems& problems_;
  FieldPath path_;
  SourcePosition where_;
  bool is_mapping_ = false;
  std::vector<Entry> entries_;
};

// The items of a sequence, each with its path "name[i]"; a null node reads as empty. Reports
// anything else.
std::vector<Value> SequenceItems(Problems& problems, const Value& value);

// A short quotation of a node for messages: the scalar's text, or "a mapping"/"a sequence".
std::string Describe(const YamlNode& node);

// A plain scalar of text (not a mapping, not a sequence). Quoted or not.
std::optional<std::string> ReadScalar(Problems& problems, const Value& value);

// A number in [min, max], written in decimal or 0x hex.
std::optional<std::uint64_t> ReadNumber(Problems& problems, const Value& value, std::uint64_t min,
                                        std::uint64_t max);

template <class T>
bool ReadNumber(Problems& problems, const Value& value, Located<T>& out, std::uint64_t min = 0,
                std::uint64_t max = std::numeric_limits<T>::max()) {
  auto number = ReadNumber(problems, value, min, max);
  if (!number) return false;
  out = {static_cast<T>(*number), value.where, true};
  return true;
}

bool ReadBool(Problems& problems, const Value& value, Located<bool>& out);

// Non-empty text.
bool ReadString(Problems& problems, const Value& value, Located<std::string>& out);

// Text of a form: `parse` returns the value or nothing; `expected` says the form in messages.
template <class T, class Parse>
bool ReadForm(Problems& problems, const Value& value, Located<T>& out, Parse parse,
              std::string_view expected) {
  auto text = ReadScalar(problems, value);
  if (!text) return false;
  auto parsed = parse(std::string_view(*text));
  if (!parsed) {
    problems.Add(value.where,
                 value.path + ": expected " + std::string(expected) + ", got \"" + *text + "\"");
    return false;
  }
  out = {static_cast<T>(*parsed), value.where, true};
  return true;
}

// One word out of a table.
template <class E, std::size_t N>
bool ReadWord(Problems& problems, const Value& value, Located<E>& out,
              const std::array<std::pair<std::string_view, E>, N>& words) {
  auto text = ReadScalar(problems, value);
  if (!text) return false;
  for (const auto& [word, each] : words) {
    if (word == *text) {
      out = {each, value.where, true};
      return true;
    }
  }
  std::string choices;
  for (std::size_t i = 0; i < words.size(); ++i) {
    choices += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + std::string(words[i].first);
  }
  problems.Add(value.where, value.path + ": expected " + choices + ", got \"" + *text + "\"");
  return false;
}

}  // namespace ferro::scenario
