#include "yaml_guard.h"

#include <sstream>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace ferro::scenario {
namespace {

// Keeps where the current document's first node begins and nothing else.
class FirstNodeOfDocument : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> mark;

  void OnDocumentStart(const YAML::Mark&) override { mark.reset(); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& at, YAML::anchor_t) override { Node(at); }
  void OnAlias(const YAML::Mark& at, YAML::anchor_t) override { Node(at); }
  void OnScalar(const YAML::Mark& at, const std::string&, YAML::anchor_t, const std::string&) override {
    Node(at);
  }
  void OnSequenceStart(const YAML::Mark& at, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(at);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& at, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(at);
  }
  void OnMapEnd() override {}

 private:
  void Node(const YAML::Mark& at) {
    if (!mark) mark = at;
  }
};

}  // namespace

std::optional<YAML::Mark> WhereParserStalls(std::string_view text) {
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  FirstNodeOfDocument document;
  std::optional<int> previous;
  // Each document the parser hands back begins further on than the one before, unless it is
  // stuck on a token it cannot take and does not consume.
  while (parser.HandleNextDocument(document)) {
    if (!document.mark) continue;
    if (previous && document.mark->pos <= *previous) return document.mark;
    previous = document.mark->pos;
  }
  return std::nullopt;
}

}  // namespace ferro::scenario
