// A guard in front of yaml-cpp's LoadAll, which never returns on some malformed streams.
#pragma once

#include <optional>
#include <string_view>

#include <yaml-cpp/mark.h>

namespace ferro::scenario {

// Where the parser stops moving on: the place of a token that it hands back an empty document
// for again and again (a ',' at the top level, outside any [...] or {...}, is one). LoadAll
// would collect such documents until memory runs out. Nothing when the text parses to its end,
// or fails the way LoadAll reports by throwing (which this throws too).
std::optional<YAML::Mark> WhereParserStalls(std::string_view text);

}  // namespace ferro::scenario
