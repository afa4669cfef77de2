// How an excerpt of a report is read and compared with the real report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferro::docs {

using Json = nlohmann::ordered_json;

// A block as written on the page: one object (`{...}`), or the keys of one without its braces
// (`"a": 1, "b": 2`). A block that does not read as JSON throws ExcerptError with the line of
// the block (from 0) where reading stopped.
struct ExcerptError {
  int line;
  std::string what;
};
Json ParseExcerpt(const std::string& text);

// Whether `real` shows everything `excerpt` says, and if not, the first difference. An object
// matches when each of its keys is present with a matching value, in the real object's order; a
// list when its entries match the first entries of the real list (an excerpt may cut a list); a
// string that ends in "..." when it begins the real string; anything else when it is equal.
std::optional<std::string> Mismatch(const Json& excerpt, const Json& real);

// The values a dotted path reaches from the report, stepping into every entry of each list on
// the way; a list reached at the end gives its entries.
std::vector<const Json*> EntriesAt(const Json& report, const std::string& path);

// No mismatch when some entry matches; otherwise the difference from the entry that came
// closest (the most keys matching).
std::optional<std::string> MismatchWithAny(const Json& excerpt, const std::vector<const Json*>& entries);

}  // namespace ferro::docs
