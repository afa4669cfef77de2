/*
 * Builds a history of changes for each device object address from the steps' records, and uses it
 * to write node names into text lines. The constructor fills the histories once; NodeOf searches
 * one of them by step, and Annotate asks NodeOf about the eight-digit hex words it meets.
 * NameMinorFunctions stands apart: it keeps no state and works from the line alone.
 */
#include "report/timeline_places.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "kapi/kernel.h"
#include "report/names.h"

namespace ferro::sim {
namespace {

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The hex digits starting at `at`, as long as they go.
std::size_t HexRun(const std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsHexDigit(text[end])) ++end;
  return end - at;
}

}  // namespace

ObjectNames::ObjectNames(const std::vector<StepRecord>& steps) {
  for (const StepRecord& step : steps) {
    steps_.insert(step.index);
    // Goes before the placements, so an object both gone and placed in one step ends up placed:
    // NodeOf takes a step's last entry. Steps must come in ascending index order for its binary
    // search to work.
    for (uint32_t object : step.objects.gone) places_[object].push_back({step.index, nullptr});
    for (const ObjectPlace& place : step.objects.placed) places_[place.object].push_back({step.index, &place.node});
  }
}

std::optional<std::string> ObjectNames::NodeOf(uint32_t object, int step) const {
  auto history = places_.find(object);
  if (history == places_.end()) return std::nullopt;
  // An object placed in step 2 and gone in step 5 still has its node in step 5, by way of step 4
  // if that was recorded, but none in step 6, where both looks end on the null entry.
  for (int at : {step, step - 1}) {
    if (!steps_.count(at)) continue;
    // Where the last change up to the end of that step left it.
    const auto& changes = history->second;
    auto after = std::upper_bound(changes.begin(), changes.end(), at,
                                  [](int wanted, const Place& place) { return wanted < place.step; });
    if (after != changes.begin() && std::prev(after)->node) return *std::prev(after)->node;
  }
  return std::nullopt;
}

std::string ObjectNames::Annotate(const std::string& text, int step) const {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool word_start = i == 0 || !IsWordChar(text[i - 1]);
    if (!word_start || !IsHexDigit(text[i])) {
      out += text[i++];
      continue;
    }
    const bool prefixed = text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && IsHexDigit(text[i + 2]);
    const std::size_t digits_at = prefixed ? i + 2 : i;
    const std::size_t digits = HexRun(text, digits_at);
    const std::size_t end = digits_at + digits;
    std::size_t word_end = end;
    while (word_end < text.size() && IsWordChar(text[word_end])) ++word_end;
    out.append(text, i, word_end - i);
    // The digits must fill the word, apart from a 0x prefix: "81000610h" and nine-digit numbers
    // are copied unchanged.
    if (digits == 8 && word_end == end) {
      const auto object = static_cast<uint32_t>(std::stoul(text.substr(digits_at, 8), nullptr, 16));
      if (auto node = NodeOf(object, step)) {
        const std::string note = " (" + *node + ")";
        // Keeps a note that already follows the address from being doubled.
        if (text.compare(end, note.size(), note) != 0) out += note;
      }
    }
    i = word_end;
  }
  return out;
}

std::string NameMinorFunctions(const std::string& line) {
  const uint8_t major = line.find("Power") != std::string::npos ? IRP_MJ_POWER : IRP_MJ_PNP;
  std::string out = line;
  for (const std::string label : {"IRP ", "MinorFunction "}) {
    const std::size_t at = out.find(label);
    if (at == std::string::npos) continue;
    std::size_t digits_at = at + label.size();
    if (out.compare(digits_at, 2, "0x") == 0) digits_at += 2;
    const std::size_t digits = HexRun(out, digits_at);
    // At most two digits, so the value fits the uint8_t below.
    if (digits == 0 || digits > 2) continue;
    const std::size_t end = digits_at + digits;
    if (end < out.size() && IsWordChar(out[end])) continue;
    const auto minor = static_cast<uint8_t>(std::stoul(out.substr(digits_at, digits), nullptr, 16));
    const std::string name = MinorName(major, minor);
    if (name.rfind("IRP_MN_", 0) == 0) out.insert(end, " " + name);
  }
  return out;
}

}  // namespace ferro::sim
