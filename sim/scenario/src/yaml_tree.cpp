#include "yaml_tree.h"

#include <algorithm>
#include <istream>
#include <streambuf>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace ferro::scenario {
namespace {

const std::string kNothing;

// The text read in place, without a copy into a string stream.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

// The lines a text begins with that hold only spaces, or spaces and a comment: the parser takes
// nothing from them, yet its scanner spends hundreds of instructions on every byte of a comment.
// Such a line is plain ASCII without a carriage return or a tab, so that it is one line to the
// scanner as it is to us.
struct Head {
  std::size_t lines = 0;
  std::size_t bytes = 0;  // up to the beginning of the first line that is not one of them
};

Head CommentLinesAtTheHead(std::string_view text) {
  Head head;
  for (std::size_t end; (end = text.find('\n', head.bytes)) != std::string_view::npos;) {
    const std::string_view line = text.substr(head.bytes, end - head.bytes);
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string_view::npos && line[first] != '#') break;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; })) break;
    ++head.lines;
    head.bytes = end + 1;
  }
  return head;
}

// A place the parser reports in the text it was given, as a place in the scenario's own text:
// the same line and column, `shift` bytes further on.
YAML::Mark InText(YAML::Mark mark, int shift) {
  if (!mark.is_null()) mark.pos += shift;
  return mark;
}

// Builds one document's nodes from the parser's events.
class DocumentBuilder : public YAML::EventHandler {
 public:
  DocumentBuilder(std::deque<YamlNodeData>& nodes, int shift) : nodes_(nodes), shift_(shift) {}

  YamlNode root;
  // Where the document's first node begins (an alias's own place, not its anchor's).
  std::optional<YAML::Mark> first_mark;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& place, YAML::anchor_t anchor) override {
    const YAML::Mark at = InText(place, shift_);
    Attach(at, Make(at, YamlNodeData::Kind::Null, {}, anchor));
  }
  void OnAlias(const YAML::Mark& place, YAML::anchor_t anchor) override {
    Attach(InText(place, shift_), anchor < anchors_.size() ? anchors_[anchor] : YamlNode{});
  }
  void OnScalar(const YAML::Mark& place, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const YAML::Mark at = InText(place, shift_);
    YamlNodeData* node = Make(at, YamlNodeData::Kind::Scalar, tag, anchor);
    node->scalar = value;
    Attach(at, node);
  }
  void OnSequenceStart(const YAML::Mark& place, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    const YAML::Mark at = InText(place, shift_);
    Open(at, Make(at, YamlNodeData::Kind::Sequence, tag, anchor));
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& place, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    const YAML::Mark at = InText(place, shift_);
    Open(at, Make(at, YamlNodeData::Kind::Map, tag, anchor));
  }
  void OnMapEnd() override { Close(); }

 private:
  struct OpenCollection {
    YamlNodeData* node;
    std::optional<YamlNode> key;  // a mapping's key waiting for its value
  };

  YamlNodeData* Make(const YAML::Mark& at, YamlNodeData::Kind kind, const std::string& tag,
                     YAML::anchor_t anchor) {
    YamlNodeData& node = nodes_.emplace_back();
    node.kind = kind;
    node.mark = at;
    if (kind != YamlNodeData::Kind::Null) node.tag = tag;
    // Registered before a collection's items, which may name it.
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
      anchors_[anchor] = YamlNode(&node);
    }
    return &node;
  }

  void Attach(const YAML::Mark& at, YamlNode node) {
    if (!first_mark) first_mark = at;
    if (open_.empty()) {
      root = node;
      return;
    }
    OpenCollection& parent = open_.back();
    if (parent.node->kind == YamlNodeData::Kind::Sequence) {
      parent.node->items.push_back(node);
    } else if (!parent.key) {
      parent.key = node;
    } else {
      parent.node->pairs.emplace_back(*parent.key, node);
      parent.key.reset();
    }
  }
  void Attach(const YAML::Mark& at, YamlNodeData* node) { Attach(at, YamlNode(node)); }

  void Open(const YAML::Mark& at, YamlNodeData* node) {
    Attach(at, node);
    open_.push_back({node, std::nullopt});
  }
  void Close() {
    if (!open_.empty()) open_.pop_back();
  }

  std::deque<YamlNodeData>& nodes_;
  const int shift_;  // what the parser's offsets lack (see InText)
  std::vector<YamlNode> anchors_;  // by the parser's number of each anchor in the document
  std::vector<OpenCollection> open_;
};

}  // namespace

bool YamlNode::IsNull() const { return data_ == nullptr || data_->kind == YamlNodeData::Kind::Null; }
bool YamlNode::IsScalar() const { return data_ != nullptr && data_->kind == YamlNodeData::Kind::Scalar; }
bool YamlNode::IsSequence() const { return data_ != nullptr && data_->kind == YamlNodeData::Kind::Sequence; }
bool YamlNode::IsMap() const { return data_ != nullptr && data_->kind == YamlNodeData::Kind::Map; }
const std::string& YamlNode::Scalar() const { return IsScalar() ? data_->scalar : kNothing; }
const std::string& YamlNode::Tag() const { return data_ ? data_->tag : kNothing; }
YAML::Mark YamlNode::Mark() const { return data_ ? data_->mark : YAML::Mark::null_mark(); }

std::size_t YamlNode::size() const {
  if (IsSequence()) return data_->items.size();
  if (IsMap()) return data_->pairs.size();
  return 0;
}

std::span<const YamlNode> YamlNode::Items() const {
  if (!IsSequence()) return {};
  return data_->items;
}

std::span<const std::pair<YamlNode, YamlNode>> YamlNode::Pairs() const {
  if (!IsMap()) return {};
  return data_->pairs;
}

YamlDocuments ParseYamlDocuments(std::string_view text) {
  // The comment lines at the head are given to the parser as empty lines: every line and column
  // it reports stays as it is, and each offset is short by what was left out.
  const Head head = CommentLinesAtTheHead(text);
  std::string shortened;
  if (head.bytes > head.lines) {
    shortened.reserve(head.lines + text.size() - head.bytes);
    shortened.assign(head.lines, '\n');
    shortened.append(text.substr(head.bytes));
    text = shortened;
  }
  const int shift = static_cast<int>(head.bytes - head.lines);

  YamlDocuments documents;
  TextBuffer buffer(text);
  std::istream in(&buffer);
  YAML::Parser parser(in);
  std::optional<int> previous;
  try {
    while (true) {
      DocumentBuilder builder(documents.nodes, shift);
      if (!parser.HandleNextDocument(builder)) break;
      // Each document begins further on than the one before, unless the parser is stuck on a
      // token it cannot take and does not consume.
      if (builder.first_mark) {
        if (previous && builder.first_mark->pos <= *previous) {
          documents.stalled_at = builder.first_mark;
          break;
        }
        previous = builder.first_mark->pos;
      }
      documents.roots.push_back(builder.root);
    }
  } catch (const YAML::DeepRecursion& error) {
    throw YAML::DeepRecursion(error.depth(), InText(error.mark, shift), error.msg);
  } catch (const YAML::ParserException& error) {
    throw YAML::ParserException(InText(error.mark, shift), error.msg);
  }
  return documents;
}

}  // namespace ferro::scenario
