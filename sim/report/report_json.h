// The report's JSON type: objects keep their keys in the order they were written, and an object
// that grows moves its members instead of copying them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace ferro::sim {

// An ordered object keeps its members in a vector of pairs whose key is const. A vector grows by
// moving its elements only where moving cannot throw, and a pair with a const string key can (the
// key is copied): so each growth of an object copied every value already in it, whole lists of
// entries included, and the report was copied several times over as its keys were added. This
// allocator constructs without throwing (running out of memory ends the run either way), which
// lets the vector relocate the members as it grows: each key copied, each value moved.
template <typename T>
struct MovingAllocator {
  using value_type = T;
  MovingAllocator() = default;
  template <typename U>
  MovingAllocator(const MovingAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit
  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* memory, std::size_t count) noexcept { std::allocator<T>{}.deallocate(memory, count); }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) noexcept {
    std::construct_at(place, std::forward<Args>(args)...);
  }
  friend bool operator==(const MovingAllocator&, const MovingAllocator&) { return true; }
};

template <class Key, class Value, class Less, class Allocator>
using ReportObject = nlohmann::ordered_map<Key, Value, Less, MovingAllocator<std::pair<const Key, Value>>>;

// Keys keep the order they were written in: the report's keys come in a fixed order.
using ReportJson = nlohmann::basic_json<ReportObject>;

inline void AddMembers(ReportJson::object_t&) {}
template <typename Key, typename Value, typename... Rest>
void AddMembers(ReportJson::object_t& members, Key&& key, Value&& value, Rest&&... rest) {
  members.emplace_back(std::forward<Key>(key), ReportJson(std::forward<Value>(value)));
  AddMembers(members, std::forward<Rest>(rest)...);
}

// The object of the members given as key, value, key, value...: room made for all of them at
// once and each value moved in, where a braced list builds every member as a two-element array
// first and then takes it apart. The keys must differ.
template <typename... KeysAndValues>
ReportJson JsonObject(KeysAndValues&&... members) {
  static_assert(sizeof...(members) % 2 == 0, "a value for every key");
  ReportJson object = ReportJson::object();
  auto& map = object.get_ref<ReportJson::object_t&>();
  map.reserve(sizeof...(members) / 2);
  AddMembers(map, std::forward<KeysAndValues>(members)...);
  return object;
}

}  // namespace ferro::sim
