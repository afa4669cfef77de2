/*
 * Builds the names of fields as a chain of shared parts. Key and Item hang a new part on the
 * current path through Append, and Text writes the chain out and keeps the result in the last
 * part, where operator+ finds it again.
 */
#include "field_path.h"

#include <algorithm>
#include <utility>

namespace ferro::scenario {

FieldPath FieldPath::Append(std::string text) const {
  const std::size_t length = (last_ ? last_->length : 0) + text.size();
  return FieldPath(std::make_shared<const Part>(Part{last_, std::move(text), length}));
}

FieldPath FieldPath::Key(std::string_view key) const {
  return Append(empty() ? std::string(key) : "." + std::string(key));
}

FieldPath FieldPath::Item(std::size_t index) const { return Append("[" + std::to_string(index) + "]"); }

const std::string& FieldPath::Text() const {
  static const std::string kNone;
  if (!last_) return kNone;
  if (last_->whole.empty()) {
    // Filled from the end: the parts up to the nearest one whose whole text is known, then
    // that text.
    std::string text(last_->length, '\0');
    // For "machine", ".devices", "[1]" the length is 18, and `end` goes 15, 7, 0 as the parts are
    // filled in. If a cached part ends the loop, its text fills exactly what remains in front.
    std::size_t end = text.size();
    const Part* part = last_.get();
    for (; part && part->whole.empty(); part = part->parent.get()) {
      end -= part->text.size();
      std::copy(part->text.begin(), part->text.end(), text.begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (part) std::copy(part->whole.begin(), part->whole.end(), text.begin());
    last_->whole = std::move(text);
  }
  return last_->whole;
}

std::string operator+(const FieldPath& path, std::string_view text) {
  std::string whole = path.Text();
  whole += text;
  return whole;
}

}  // namespace ferro::scenario
