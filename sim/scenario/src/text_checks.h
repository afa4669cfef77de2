// Checks on the scenario's raw text, made before the YAML parser sees it: the report carries
// every text of the scenario into JSON, which holds only valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scenario/model.h"

namespace ferro::scenario {

// Where the first byte sequence that is not UTF-8 starts (columns count characters, as the
// parser's do), or nothing when the whole text is valid.
std::optional<SourcePosition> FirstInvalidUtf8(std::string_view text);

// The text with every control character written as an escape ("\n", "\t", "\x1b"), so that a
// message stays on one line whatever the scenario holds.
std::string EscapeControls(std::string_view text);

}  // namespace ferro::scenario
