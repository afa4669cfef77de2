// Text put into HTML (and into dot's HTML-like labels), and into double-quoted strings.
#pragma once

#include <string>
#include <string_view>

namespace ferro::sim {

// The characters markup would take as its own are escaped, control characters other than
// newline and tab are dropped.
std::string EscapeHtml(std::string_view text);

// Between double quotes, with '"' and '\\' escaped by a backslash and control characters
// dropped: a string as dot and YAML both read it.
std::string DoubleQuoted(std::string_view text);

}  // namespace ferro::sim
