// The room of one message: every element, value text and type name of a message lives in one
// arena that is given back whole when the message goes (or is cleared), so a reply of many
// thousand elements costs a few large blocks, not a heap block per element and value.
//
// Type names are interned: each distinct name is kept once per message (the common ones are
// static and kept nowhere), and elements point at it. Short values sit inside the element.
// Room of removed elements and replaced values comes back only with the whole arena; messages
// are built once and dropped whole, and an edited configuration is a fresh duplicate.
//
// Threads: as the message that owns it; one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_set>

class QORMessageNode;

class QORMessageStore {
 public:
  QORMessageStore();
  QORMessageStore(const QORMessageStore&) = delete;
  QORMessageStore& operator=(const QORMessageStore&) = delete;

  // A new element of this store, tagged `tag`, without type, value or links.
  QORMessageNode* newNode(uint32_t tag);
  // The one copy of `name` that elements of this store point at.
  const std::string_view* intern(std::string_view name);
  // Sets the value of `node` (an element of this store) to a copy of `text`.
  void setValue(QORMessageNode& node, std::string_view text);
  // The same for a value that many elements repeat (a realm id in every name): it is kept once
  // and shared. Values are never changed in place, so sharing is safe.
  void setSharedValue(QORMessageNode& node, std::string_view text);
  // Appends `text` to the value of `node`.
  void appendValue(QORMessageNode& node, std::string_view text);

  // Forgets every element and name and gives the arena's blocks back, keeping its first one.
  void release();

  static const std::string_view* noType();
  // The static names of the common value types.
  static const std::string_view* intType();
  static const std::string_view* stringType();
  static const std::string_view* bytesType();
  static const std::string_view* guidType();

 private:
  using NameSet = std::pmr::unordered_set<std::string_view>;

  // Small replies fit here, so that a lookup's answer takes no block of its own.
  static constexpr size_t kFirstBlock = 1024;
  alignas(std::max_align_t) unsigned char first_[kFirstBlock];
  std::pmr::monotonic_buffer_resource arena_;
  std::optional<NameSet> names_;
};
