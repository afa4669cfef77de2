// A field's name in messages ("machine.devices[1].bridge.secondary"), kept as its last part and
// the path of what holds it: naming every field of a deep hierarchy costs one part each, not a
// copy of everything above it. The text is built when a message needs it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace ferro::scenario {

class FieldPath {
 public:
  FieldPath() = default;  // the scenario as a whole: no text

  FieldPath Key(std::string_view key) const;  // "PATH.key", or "key" at the top
  FieldPath Item(std::size_t index) const;    // "PATH[index]"

  bool empty() const { return last_ == nullptr; }
  const std::string& Text() const;

 private:
  struct Part {
    std::shared_ptr<const Part> parent;
    std::string text;      // ".key", "key" at the top, or "[index]"
    std::size_t length;    // of the whole path's text
    // The whole text once asked for, so that the paths below this one (a nested function's
    // fields below its own) start from it instead of walking to the top. The reader is one
    // thread; the cache does not change what the part names.
    mutable std::string whole{};
  };
  explicit FieldPath(std::shared_ptr<const Part> last) : last_(std::move(last)) {}
  FieldPath Append(std::string text) const;

  std::shared_ptr<const Part> last_;
};

// The path's text followed by `text`, for messages: path + ": missing".
std::string operator+(const FieldPath& path, std::string_view text);

}  // namespace ferro::scenario
