// QORTakenNames: the names a listing has handed on, so that a later principal of a name it gave
// already is dropped. Every name is kept in one text and found through one table of open
// addressing: a name costs no heap block of its own, where a node set took one per name.
//
// Threads: one listing's, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORTakenNames {
 public:
  // Whether the name of `name` and `domain` was not taken yet; from now on it is.
  bool take(std::string_view name, std::string_view domain);

 private:
  // Eight bytes, so that the table of a large listing stays in the cache.
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = 0;  // one past its index in entries_; 0 for an empty slot
  };
  struct Entry {
    size_t offset;  // into text_: the name, then the domain
    size_t nameLength;
    size_t domainLength;
  };

  bool holds(const Entry& entry, std::string_view name, std::string_view domain) const;
  void grow();

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // a power of two of them, at most half full
};
