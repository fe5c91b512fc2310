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
#include <string>
#include <string_view>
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

namespace qor_nss {

// Positions of records by name. The names are copied into one text of the index's own, and
// each slot holds a position and a tag of the name's hash: a lookup that misses rarely reads a
// name, and one that hits reads it from a few cache lines instead of from the records.
class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  explicit NameIndex(size_t expected = 0) {
    names_.reserve(expected);
    rehash(tableSizeFor(expected));
  }

  // The position stored for `name`; if there is none, stores `position` and returns it.
  uint32_t insert(std::string_view name, uint32_t position) {
    if ((names_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    const uint64_t hash = hashOf(name);
    Slot& slot = slots_[probe(name, hash)];
    if (slot.entry != kNone) return names_[slot.entry].position;
    slot = {static_cast<uint32_t>(hash), static_cast<uint32_t>(names_.size())};
    names_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size()),
                      position});
    text_.append(name.data(), name.size());
    return position;
  }

  // The position stored for `name`, or kNone.
  uint32_t find(std::string_view name) const {
    const Slot& slot = slots_[probe(name, hashOf(name))];
    return slot.entry == kNone ? kNone : names_[slot.entry].position;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = kNone;
  };
  struct Name {
    uint32_t offset;
    uint32_t length;
    uint32_t position;
  };

  static size_t tableSizeFor(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    return size;
  }

  // FNV-1a, then a multiply that spreads it into the high bits: account names are short, and
  // an inline loop over them beats a call into the library's hash.
  static uint64_t hashOf(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return (h ^ (h >> 29)) * 0x9E3779B97F4A7C15ull;
  }

  std::string_view nameAt(uint32_t entry) const {
    return std::string_view(text_.data() + names_[entry].offset, names_[entry].length);
  }

  // The high bits of the hash pick the slot, the low ones make the tag.
  size_t probe(std::string_view name, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(hash);
    size_t i = static_cast<size_t>(hash >> shift_);
    while (slots_[i].entry != kNone && (slots_[i].tag != tag || nameAt(slots_[i].entry) != name))
      i = (i + 1) & mask;
    return i;
  }

  void rehash(size_t size) {
    shift_ = 64;
    for (size_t s = size; s > 1; s /= 2) --shift_;
    std::vector<Slot> old(size);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.entry == kNone) continue;
      // Names are unique here, so the first empty slot is the one.
      size_t i = static_cast<size_t>(hashOf(nameAt(s.entry)) >> shift_);
      while (slots_[i].entry != kNone) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Name> names_;
  std::string text_;
  unsigned shift_ = 64;
};

}  // namespace qor_nss
