// Where the elements of a message sit: fixed-size chunks, each aligned to its own size limit,
// so that an element finds the head of its chunk by masking its address. Elements name each
// other by 32-bit links (chunk number and slot) instead of pointers, and their type names by
// a number in the table; the head leads to the table that turns both back into addresses and
// names.
//
// Threads: as the message whose store owns the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <vector>

class QORMessageNode;
class QORMessageStore;

namespace qor_message_chunks {

// Every chunk starts at a multiple of this and is at most this long.
constexpr size_t kChunkAlign = 64 * 1024;
// The size of one element (QORMessageNode checks it).
constexpr size_t kNodeSize = 44;
// A link holds the chunk number above these bits and the slot below them.
constexpr uint32_t kSlotBits = 11;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kMaxChunks = 1u << (32 - kSlotBits);
// No element; no real element has this link, as no chunk has that many slots.
constexpr uint32_t kNoLink = UINT32_MAX;

// What the elements of one message share: the store that owns them, the first element of each
// chunk, and the type names by number.
struct Table {
  explicit Table(std::pmr::memory_resource* room) : chunks(room), typeNames(room) {}

  QORMessageStore* store = nullptr;
  // Kept in the store's arena, so that their growth gives nothing back before the store goes.
  std::pmr::vector<unsigned char*> chunks;
  std::pmr::vector<std::string_view> typeNames;

  QORMessageNode* node(uint32_t link) const {
    return reinterpret_cast<QORMessageNode*>(chunks[link >> kSlotBits] +
                                             (link & kSlotMask) * kNodeSize);
  }
};

// The start of every chunk; its elements follow it.
struct Head {
  const Table* table;
  uint32_t number;
  uint32_t unused;
};

constexpr size_t kHeadSize = sizeof(Head);
static_assert(kHeadSize % alignof(uint32_t) == 0, "elements after the head must be aligned");
static_assert((kChunkAlign - kHeadSize) / kNodeSize <= kSlotMask + 1, "slots must fit a link");

inline const Head& headOf(const void* node) {
  const auto address = reinterpret_cast<uintptr_t>(node);
  return *reinterpret_cast<const Head*>(address & ~static_cast<uintptr_t>(kChunkAlign - 1));
}

}  // namespace qor_message_chunks
