// Positions of records by key, for indexes built once over a whole account database.
//
// Open addressing over a power-of-two table sized for the expected count: a node-based map
// would cost one heap block per account. The first position stored for a key stays. Keys are
// kept by value; a string_view key must point into storage that outlives the index. Internal
// to the framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qor_nss {

template <typename Key, typename Hash = std::hash<Key>>
class PositionIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit PositionIndex(size_t expected = 0) { rehash(tableSizeFor(expected)); }

  // The position stored for `key`; if there is none, stores `position` and returns it.
  uint32_t insert(const Key& key, uint32_t position) {
    if ((count_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    Slot& slot = slots_[probe(key)];
    if (slot.position != kNone) return slot.position;
    slot = {key, position};
    ++count_;
    return position;
  }

  // The position stored for `key`, or kNone.
  uint32_t find(const Key& key) const { return slots_[probe(key)].position; }

 private:
  struct Slot {
    Key key{};
    uint32_t position = kNone;
  };

  static size_t tableSizeFor(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    return size;
  }

  // The slot that holds `key`, or the empty one where it would go. The table is never full.
  size_t probe(const Key& key) const {
    const size_t mask = slots_.size() - 1;
    // Fibonacci hashing takes the high bits: std::hash of an integer is the integer itself, and
    // ids that share their low bits must not share a slot.
    size_t i = static_cast<size_t>((static_cast<uint64_t>(Hash()(key)) * 0x9E3779B97F4A7C15ull) >>
                                   shift_);
    while (slots_[i].position != kNone && !(slots_[i].key == key)) i = (i + 1) & mask;
    return i;
  }

  void rehash(size_t size) {
    shift_ = 64;
    for (size_t s = size; s > 1; s /= 2) --shift_;
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.position != kNone) slots_[probe(s.key)] = s;
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;
};

}  // namespace qor_nss
