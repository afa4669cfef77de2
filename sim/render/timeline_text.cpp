/*
 * Parses the printed timeline by its layout: blank lines split it into blocks, a leading bracket
 * marks a step, and the indent tells records from their continuation lines. The quiet print goes
 * through the same parser first. Its steps are then matched to the full ones by heading, and their
 * records mark the problems. From the first block that is not a step, everything goes to the
 * summary. A change to the printed columns or to the box's border must be made here too.
 */
#include "render/timeline_text.h"

#include <cstdlib>
#include <sstream>

namespace ferro::sim {
namespace {

constexpr std::size_t kIndent = 4;  // a record's kind starts here
// The kind's column is thus nine wide. This position is used to cut continuation lines; a record's
// first line finds its text by skipping blanks.
constexpr std::size_t kText = 13;   // and its text here, after the kind's column

// The first line becomes the title and belongs to no block. The lines "T", "", "a", "b", "", "",
// "c" give the title T and the blocks [a, b] and [c]. An empty text gives no blocks and leaves the
// title as it was.
std::vector<std::vector<std::string>> Blocks(const std::string& text, std::string& title) {
  std::vector<std::vector<std::string>> blocks(1);
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (first) {
      title = line;
      first = false;
    } else if (line.empty()) {
      // A new block is opened only after a filled one, so several blank lines in a row separate
      // just once.
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

bool IsStepBlock(const std::vector<std::string>& block) { return !block.empty() && block[0].starts_with('['); }

// Reads the number after the bracket: "[12] boot" gives 12. For "[-]" no digits are read, so the
// end pointer hasn't moved and the result is -1. The heading must not be empty, since reading
// starts at its second character.
int StepIndex(const std::string& heading) {
  char* end = nullptr;
  const long index = std::strtol(heading.c_str() + 1, &end, 10);
  return end != heading.c_str() + 1 && *end == ']' ? static_cast<int>(index) : -1;
}

// Needs a block with at least a heading. Each further line is sorted by the character at the
// indent: a box border or side, the start of a kind, or a blank, which continues the record before
// it.
TimelineStep ReadStep(const std::vector<std::string>& block) {
  TimelineStep step;
  step.heading = block[0];
  step.index = StepIndex(block[0]);
  for (std::size_t i = 1; i < block.size(); ++i) {
    const std::string& line = block[i];
    // Asking for more than four characters also makes it valid to read the one at the indent on
    // the next line.
    const bool indented = line.size() > kIndent && line.compare(0, kIndent, std::string(kIndent, ' ')) == 0;
    const char lead = indented ? line[kIndent] : ' ';
    if (indented && (lead == '+' || lead == '|')) {
      // The bug check's box: one record, its lines as printed.
      const std::string body = line.substr(kIndent);
      // Lines join the open box until its bottom border. The top border has the same form but no
      // line break before it, so it doesn't count as the end. A box that follows a finished one
      // starts a record of its own.
      if (!step.records.empty() && step.records.back().kind == "bugcheck" &&
          !step.records.back().text.ends_with("\n+" + std::string(60, '='))) {
        step.records.back().text += "\n" + body;
      } else {
        // The box is marked as a problem right here, without a look at the quiet print.
        step.records.push_back({"bugcheck", body, true});
      }
    } else if (indented && lead != ' ') {
      // In "    cfg      write" the blank is found at 7, so the kind is the three characters from
      // 4, and the text starts at 13. A line with no blank after its kind gives a record with
      // empty text.
      const std::size_t kind_end = line.find(' ', kIndent);
      TimelineRecord record;
      record.kind = line.substr(kIndent, kind_end == std::string::npos ? std::string::npos : kind_end - kIndent);
      if (kind_end != std::string::npos) {
        const std::size_t text_start = line.find_first_not_of(' ', kind_end);
        if (text_start != std::string::npos) record.text = line.substr(text_start);
      }
      step.records.push_back(std::move(record));
    } else if (!step.records.empty()) {
      // A continuation, indented past the kind's column.
      step.records.back().text += "\n" + (line.size() > kText ? line.substr(kText) : std::string());
    } else {
      // With no record to continue, the line is kept whole under an empty kind, so nothing printed
      // is lost.
      step.records.push_back({"", line, false});
    }
  }
  return step;
}

// The records that --quiet printed are the problems: they come in the same order, a
// subsequence of the full step's.
void MarkProblems(TimelineStep& step, const TimelineStep& quiet) {
  // The search resumes after the last match, which keeps equal records apart: with A, B, A in full
  // and B, A in quiet, the second A is marked and not the first. A quiet record without a match
  // leaves the position as it is.
  std::size_t next = 0;
  for (const TimelineRecord& kept : quiet.records) {
    for (std::size_t i = next; i < step.records.size(); ++i) {
      if (step.records[i].kind == kept.kind && step.records[i].text == kept.text) {
        step.records[i].problem = true;
        next = i + 1;
        break;
      }
    }
  }
}

}  // namespace

TimelineText ReadTimeline(const std::string& full, const std::string& quiet) {
  TimelineText timeline;
  std::string quiet_title;
  std::vector<TimelineStep> quiet_steps;
  for (const auto& block : Blocks(quiet, quiet_title)) {
    if (IsStepBlock(block)) quiet_steps.push_back(ReadStep(block));
  }
  std::string summary;
  for (const auto& block : Blocks(full, timeline.title)) {
    // Once the summary has begun, a block that starts with a bracket is part of it and not a step.
    if (IsStepBlock(block) && summary.empty()) {
      TimelineStep step = ReadStep(block);
      for (const TimelineStep& kept : quiet_steps) {
        if (kept.heading == step.heading) MarkProblems(step, kept);
      }
      timeline.steps.push_back(std::move(step));
      continue;
    }
    // Puts back the blank line that the split removed between two blocks of the summary.
    if (!summary.empty()) summary += "\n";
    for (const std::string& line : block) summary += line + "\n";
  }
  timeline.summary = std::move(summary);
  return timeline;
}

}  // namespace ferro::sim
