/*
 * Splits a Markdown page into its fenced blocks and works out from the comment before a block
 * where its excerpt came from. ReadBlocks makes one pass and stores that comment as raw text;
 * ParseMarker interprets it in a separate call. Malformed input in either step raises
 * std::invalid_argument.
 */
#include "doc_blocks.h"

#include <sstream>
#include <stdexcept>

namespace ferro::docs {
namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::vector<DocBlock> ReadBlocks(const std::string& markdown) {
  std::vector<DocBlock> blocks;
  std::istringstream in(markdown);
  std::string last_text;  // the last non-blank line outside a block
  std::optional<DocBlock> open;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    // getline leaves the '\r' of a CRLF ending, which would otherwise end up in the block's lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (open) {
      if (StartsWith(line, "```")) {
        blocks.push_back(std::move(*open));
        open.reset();
        // A marker serves just the next block: without this, a block following directly would take
        // over the text before the previous one.
        last_text.clear();
      } else {
        open->lines.push_back(line);
      }
      continue;
    }
    if (StartsWith(line, "```")) {
      open = DocBlock{};
      open->line = number;
      open->info = Trimmed(line.substr(3));
      const std::string previous = Trimmed(last_text);
      if (StartsWith(previous, "<!--")) open->marker = previous;
      continue;
    }
    if (!Trimmed(line).empty()) last_text = line;
  }
  if (open) throw std::invalid_argument("block at line " + std::to_string(open->line) + " never ends");
  return blocks;
}

std::optional<ExcerptSource> ParseMarker(const std::string& marker) {
  std::string body = Trimmed(marker);
  // The opening and closing marks take 4 + 3 characters. The minimum of 7 turns down "<!-->",
  // where they overlap, and keeps the size() - 7 below from wrapping.
  if (!StartsWith(body, "<!--") || body.size() < 7 || body.compare(body.size() - 3, 3, "-->") != 0) {
    return std::nullopt;
  }
  body = Trimmed(body.substr(4, body.size() - 7));
  ExcerptSource source;
  if (StartsWith(body, "timeline from:")) {
    source.kind = ExcerptSource::Kind::Timeline;
    const std::vector<std::string> words = Words(body.substr(14));
    if (words.empty()) throw std::invalid_argument("no scenario in: " + marker);
    source.scenario = words.front();
    // Options, each with the value that follows it where it takes one ("--only cfg").
    for (std::size_t i = 1; i < words.size(); ++i) {
      // A value is accepted only straight after an option: "builtin --only cfg" gives the flags
      // "--only" and "cfg", while "builtin cfg" throws, since word 0 is the scenario.
      const bool value = i > 1 && StartsWith(words[i - 1], "--") && !StartsWith(words[i], "--");
      if (!StartsWith(words[i], "--") && !value) throw std::invalid_argument("not an option: " + words[i]);
      source.flags.push_back(words[i]);
    }
    return source;
  }
  if (!StartsWith(body, "from:")) return std::nullopt;
  body = Trimmed(body.substr(5));
  const auto comma = body.find(',');
  // Without a comma, find gives npos and substr takes the whole body. "a.json, entry of: steps"
  // gives scenario "a.json" and path "steps".
  source.scenario = Trimmed(body.substr(0, comma));
  if (comma != std::string::npos) {
    const std::string rest = Trimmed(body.substr(comma + 1));
    if (!StartsWith(rest, "entry of:")) throw std::invalid_argument("expected 'entry of:' in: " + marker);
    source.path = Trimmed(rest.substr(9));
    if (source.path.empty()) throw std::invalid_argument("no path in: " + marker);
  }
  if (source.scenario.empty() || Words(source.scenario).size() != 1) {
    throw std::invalid_argument("no single scenario in: " + marker);
  }
  return source;
}

// The last line gets a newline too; no lines give an empty string.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace ferro::docs
