// Positions of records by key, for indexes built once over a whole account database. Internal
// to the framework. The first position stored for a key stays.
//
// Threads: a built index may be read from several threads; building it is one thread's work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qor_nss {

template <typename Key, typename Hash = std::hash<Key>>
class PositionIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit PositionIndex(size_t expected = 0) { positions_.reserve(expected); }

  // The position stored for `key`; if there is none, stores `position` and returns it. A key
  // stored already costs no entry made and dropped (emplace would make one first).
  uint32_t insert(Key key, uint32_t position) {
    return positions_.try_emplace(std::move(key), position).first->second;
  }

  // The position stored for `key`, or kNone.
  uint32_t find(const Key& key) const {
    const auto it = positions_.find(key);
    return it == positions_.end() ? kNone : it->second;
  }

 private:
  std::unordered_map<Key, uint32_t, Hash> positions_;
};

// Positions of records by name; the index keeps its own copy of the names.
class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit NameIndex(size_t expected = 0) : index_(expected) {}

  uint32_t insert(std::string_view name, uint32_t position) {
    return index_.insert(std::string(name), position);
  }
  uint32_t find(std::string_view name) const { return index_.find(std::string(name)); }

 private:
  PositionIndex<std::string> index_;
};

}  // namespace qor_nss
