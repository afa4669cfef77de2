// The timeline in the terminal's character set: UTF-8 where the locale says so, plain ASCII
// otherwise, with each arrow and sign spelled in ASCII.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ferro::sim {

// Whether the locale the environment names (LC_ALL, else LC_CTYPE, else LANG, the first that is
// set and not empty) uses UTF-8. None set is the C locale: ASCII.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
bool LocaleIsUtf8(const EnvironmentLookup& lookup);
bool LocaleIsUtf8();  // from this process's environment

// The text in ASCII: arrows and signs the timeline uses spelled out ("→" as "->"), any other
// character outside ASCII as "?".
std::string ToAscii(const std::string& text);

}  // namespace ferro::sim
