// The functions of the machine at one moment, as a step found or left them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "pcihw/types.h"

namespace ferro::sim {

// Every function in the machine's order (Machine::functions()). A list taken after another
// shares with it each function that did not change, and the whole list when none did: a step
// holds copies of the functions it changed only, the rest are the step before's. Reads as a
// sequence of FunctionInfo.
class FunctionList {
  using Entry = std::shared_ptr<const pcihw::FunctionInfo>;
  using Entries = std::vector<Entry>;

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = pcihw::FunctionInfo;
    using difference_type = std::ptrdiff_t;
    using pointer = const pcihw::FunctionInfo*;
    using reference = const pcihw::FunctionInfo&;

    Iterator() = default;
    explicit Iterator(Entries::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Entries::const_iterator at_;
  };

  FunctionList() = default;
  // Every function its own.
  FunctionList(std::vector<pcihw::FunctionInfo> functions);  // NOLINT: a list is made from its vector
  FunctionList(std::initializer_list<pcihw::FunctionInfo> functions)
      : FunctionList(std::vector<pcihw::FunctionInfo>(functions)) {}
  // The functions `now`, sharing with `before` each one that is the same in both.
  FunctionList(const FunctionList& before, std::vector<pcihw::FunctionInfo> now);

  Iterator begin() const { return Iterator(entries().begin()); }
  Iterator end() const { return Iterator(entries().end()); }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }

 private:
  const Entries& entries() const;
  std::shared_ptr<const Entries> entries_;
};

// Every field the machine reports the same.
bool SameFunction(const pcihw::FunctionInfo& a, const pcihw::FunctionInfo& b);

}  // namespace ferro::sim
