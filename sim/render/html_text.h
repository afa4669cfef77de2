// Text put into HTML (and into dot's HTML-like labels): the characters markup would take as
// its own are escaped, control characters other than newline and tab are dropped.
#pragma once

#include <string>
#include <string_view>

namespace ferro::sim {

std::string EscapeHtml(std::string_view text);

}  // namespace ferro::sim
