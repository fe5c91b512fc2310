// The room of one message: every element, value text and type name of a message lives in
// storage of the message's own that is given back whole when the message goes (or is
// cleared), so a reply of many thousand elements costs a few large blocks, not a heap block per
// element and value.
//
// Elements sit in chunks (message_chunks.h): a small first one, so that a lookup's answer takes
// little room, then chunks of the full size, taken from the upstream resource in runs that grow,
// so that a large message is a few blocks; a chunk's pages are touched only once it is used. Values too long to sit inside their element and
// interned names go to an arena beside them. Type names are interned: each distinct name is
// kept once per message (the common ones are static and kept nowhere) and has a number that
// elements hold. Room of removed elements and replaced values comes back only with the whole
// store; messages are built once and dropped whole, and an edited configuration is a fresh
// duplicate.
//
// Threads: as the message that owns it; one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/messages/message_chunks.h"

class QORMessageNode;

class QORMessageStore {
 public:
  QORMessageStore();
  ~QORMessageStore();
  QORMessageStore(const QORMessageStore&) = delete;
  QORMessageStore& operator=(const QORMessageStore&) = delete;

  // A new element of this store, tagged `tag`, without type, value or links.
  QORMessageNode* newNode(uint32_t tag);
  // The number of `name` among this store's type names.
  uint32_t intern(std::string_view name);
  // Sets the value of `node` (an element of this store) to a copy of `text`.
  void setValue(QORMessageNode& node, std::string_view text);
  // The same for a value that many elements repeat (a realm id in every name): it is kept once
  // and shared. Values are never changed in place, so sharing is safe.
  void setSharedValue(QORMessageNode& node, std::string_view text);
  // Appends `text` to the value of `node`.
  void appendValue(QORMessageNode& node, std::string_view text);

  // Forgets every element and name and gives the blocks back, keeping the first of each kind.
  void release();

  // The numbers of the common value types, the same in every store.
  static constexpr uint32_t kNoType = 0;
  static constexpr uint32_t kIntType = 1;
  static constexpr uint32_t kStringType = 2;
  static constexpr uint32_t kBytesType = 3;
  static constexpr uint32_t kGuidType = 4;

 private:
  // A block of chunks as the upstream resource gave it: the small first chunk, or a run of
  // full-size chunks (each run twice as long as the one before, up to kMaxRun).
  struct Block {
    unsigned char* room;
    size_t size;
  };
  using NameMap = std::pmr::unordered_map<std::string_view, uint32_t>;
  using TextSet = std::pmr::unordered_set<std::string_view>;

  static constexpr size_t kMaxRun = 64;

  unsigned char* allocate(size_t size);
  void startChunk(unsigned char* room, size_t size);
  void nextChunk();
  void resetTables();
  std::string_view keep(std::string_view text);

  // Small replies' values fit here, so that a lookup's answer takes no block for them.
  static constexpr size_t kFirstBlock = 512;
  alignas(std::max_align_t) unsigned char first_[kFirstBlock];
  std::pmr::monotonic_buffer_resource arena_;
  std::optional<NameMap> names_;
  std::optional<TextSet> shared_;

  qor_message_chunks::Table table_;
  std::pmr::vector<Block> blocks_;
  unsigned char* runNext_ = nullptr;  // the next chunk's room in the last block, if it has one
  unsigned char* runEnd_ = nullptr;
  size_t run_ = 1;         // chunks in the next block
  uint32_t used_ = 0;      // slots taken in the last chunk
  uint32_t capacity_ = 0;  // slots of the last chunk
};
