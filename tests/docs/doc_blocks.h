// The fenced blocks of a Markdown page and the comment that says where each one comes from.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ferro::docs {

// Where an excerpt was taken: a JSON excerpt from a report (the report object itself, or an
// entry of the list found at `path`), a text excerpt from the timeline of a run.
struct ExcerptSource {
  enum class Kind { Report, Timeline };
  Kind kind = Kind::Report;
  std::string scenario;            // "builtin" or a file relative to the repository
  std::string path;                // dotted, for an entry: "steps", "snapshots.devices"
  std::vector<std::string> flags;  // more options for `ferrosim run` (timeline only)
};

struct DocBlock {
  int line = 0;            // of the opening fence, counted from 1
  std::string info;        // what follows the opening fence: "json", ""
  std::vector<std::string> lines;
  std::string marker;      // the HTML comment on the last non-blank line before it, or ""
};

std::vector<DocBlock> ReadBlocks(const std::string& markdown);

// `<!-- from: SCENARIO -->`, `<!-- from: SCENARIO, entry of: PATH -->`,
// `<!-- timeline from: SCENARIO [--flag ...] -->`; nothing for another comment; an error
// (std::invalid_argument) for a `from:` comment it cannot read.
std::optional<ExcerptSource> ParseMarker(const std::string& marker);

std::string Joined(const std::vector<std::string>& lines);

}  // namespace ferro::docs
