// The documents of a YAML text as the scenario reader walks them, built from yaml-cpp's parser
// events in one pass. The same pass watches for a parser that stops moving on, which
// yaml-cpp's own LoadAll would follow for ever.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/mark.h>

namespace ferro::scenario {

struct YamlNodeData;

// A node of a parsed document: a null, a scalar, a list or a mapping. A handle into the
// documents it came from, which must outlive it. A default node is a null marked nowhere.
class YamlNode {
 public:
  YamlNode() = default;
  explicit YamlNode(const YamlNodeData* data) : data_(data) {}

  bool IsNull() const;
  bool IsScalar() const;
  bool IsSequence() const;
  bool IsMap() const;
  // The scalar's text; empty for anything else.
  const std::string& Scalar() const;
  // "?" for a plain scalar, "!" for a quoted one, or the tag written in front of it.
  const std::string& Tag() const;
  YAML::Mark Mark() const;
  // The number of items of a list or of pairs of a mapping.
  std::size_t size() const;
  std::span<const YamlNode> Items() const;
  std::span<const std::pair<YamlNode, YamlNode>> Pairs() const;

 private:
  const YamlNodeData* data_ = nullptr;
};

struct YamlNodeData {
  enum class Kind { Null, Scalar, Sequence, Map };
  Kind kind = Kind::Null;
  YAML::Mark mark = YAML::Mark::null_mark();
  std::string tag;
  std::string scalar;
  std::vector<YamlNode> items;
  std::vector<std::pair<YamlNode, YamlNode>> pairs;
};

// Every document of a text, each by its root node. An alias is the node its anchor names (the
// same node, as in yaml-cpp's own trees).
struct YamlDocuments {
  std::deque<YamlNodeData> nodes;  // a deque: handles stay valid as it grows
  std::vector<YamlNode> roots;
  // Where the parser stopped moving on, when it did: the place of a token it hands back an
  // empty document for again and again (a ',' at the top level, outside any [...] or {...}).
  // The documents before it are kept; nothing after it is read.
  std::optional<YAML::Mark> stalled_at;
};

// Parses every document of `text`. Throws yaml-cpp's exceptions as its loader does
// (YAML::ParserException, YAML::DeepRecursion).
YamlDocuments ParseYamlDocuments(std::string_view text);

}  // namespace ferro::scenario
