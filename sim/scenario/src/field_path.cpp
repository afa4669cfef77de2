#include "field_path.h"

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

std::string FieldPath::Text() const {
  if (!last_) return {};
  std::string text(last_->length, '\0');
  std::size_t end = text.size();
  for (const Part* part = last_.get(); part; part = part->parent.get()) {
    end -= part->text.size();
    text.replace(end, part->text.size(), part->text);
  }
  return text;
}

std::string operator+(const FieldPath& path, std::string_view text) {
  std::string whole = path.Text();
  whole += text;
  return whole;
}

}  // namespace ferro::scenario
