// The chunks of a message's elements, the arena of its texts and its interned type names.
#include "framework/messages/message_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "framework/messages/message.h"

namespace chunks = qor_message_chunks;

namespace {

// Type names that nearly every message uses: static, so that no message keeps a copy. Their
// places are the numbers QORMessageStore gives them.
const std::string_view kCommonTypes[] = {"", "int", "string", "bytes", "guid", "sid"};

// Room for a few dozen elements: most messages are a request or a single answer.
constexpr size_t kFirstChunk = 2048;

uint32_t slotsOf(size_t size) {
  return static_cast<uint32_t>((size - chunks::kHeadSize) / chunks::kNodeSize);
}

std::pmr::memory_resource* upstream() { return std::pmr::new_delete_resource(); }

}  // namespace

QORMessageStore::QORMessageStore()
    : arena_(first_, sizeof first_), table_(&arena_), blocks_(&arena_) {
  table_.store = this;
  resetTables();
  startChunk(allocate(kFirstChunk), kFirstChunk);
}

QORMessageStore::~QORMessageStore() {
  for (const Block& block : blocks_) {
    upstream()->deallocate(block.room, block.size, chunks::kChunkAlign);
  }
}

unsigned char* QORMessageStore::allocate(size_t size) {
  // Room for the record first, so that a block once taken is always owned.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<size_t>(8, 2 * blocks_.size()));
  auto* room = static_cast<unsigned char*>(upstream()->allocate(size, chunks::kChunkAlign));
  blocks_.push_back(Block{room, size});
  return room;
}

void QORMessageStore::startChunk(unsigned char* room, size_t size) {
  if (table_.chunks.size() >= chunks::kMaxChunks) throw std::length_error("message too large");
  const auto number = static_cast<uint32_t>(table_.chunks.size());
  table_.chunks.push_back(room + chunks::kHeadSize);
  ::new (room) chunks::Head{&table_, number, 0};
  used_ = 0;
  capacity_ = slotsOf(size);
}

void QORMessageStore::nextChunk() {
  if (runNext_ == runEnd_) {
    const size_t size = run_ * chunks::kChunkAlign;
    runNext_ = allocate(size);
    runEnd_ = runNext_ + size;
    run_ = std::min(run_ * 2, kMaxRun);
  }
  unsigned char* room = runNext_;
  startChunk(room, chunks::kChunkAlign);
  runNext_ += chunks::kChunkAlign;
}

QORMessageNode* QORMessageStore::newNode(uint32_t tag) {
  if (used_ == capacity_) nextChunk();
  // The chunk owns the room; elements hold nothing that needs destroying.
  void* room = table_.chunks.back() + used_ * chunks::kNodeSize;
  ++used_;
  QORMessageNode* node = ::new (room) QORMessageNode();
  node->tag_ = tag;
  return node;
}

std::string_view QORMessageStore::keep(std::string_view text) {
  char* room = static_cast<char*>(arena_.allocate(text.size(), 1));
  std::memcpy(room, text.data(), text.size());
  return std::string_view(room, text.size());
}

uint32_t QORMessageStore::intern(std::string_view name) {
  for (uint32_t i = 0; i < std::size(kCommonTypes); ++i) {
    if (kCommonTypes[i] == name) return i;
  }
  auto found = names_->find(name);
  if (found != names_->end()) return found->second;
  if (table_.typeNames.size() >= UINT32_MAX) throw std::length_error("too many type names");
  const std::string_view kept = keep(name);
  const auto number = static_cast<uint32_t>(table_.typeNames.size());
  table_.typeNames.push_back(kept);
  names_->emplace(kept, number);
  return number;
}

void QORMessageStore::setValue(QORMessageNode& node, std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("message value too long");
  const uint32_t size = static_cast<uint32_t>(text.size());
  if (size <= QORMessageNode::kInlineValue) {
    if (size != 0) std::memmove(node.text_, text.data(), size);
  } else {
    node.setFarText(keep(text).data());
  }
  node.size_ = size;
}

void QORMessageStore::setSharedValue(QORMessageNode& node, std::string_view text) {
  if (text.size() <= QORMessageNode::kInlineValue) {
    setValue(node, text);
    return;
  }
  if (text.size() > UINT32_MAX) throw std::length_error("message value too long");
  auto found = shared_->find(text);
  const std::string_view kept = found != shared_->end() ? *found : *shared_->insert(keep(text)).first;
  node.setFarText(kept.data());
  node.size_ = static_cast<uint32_t>(kept.size());
}

void QORMessageStore::appendValue(QORMessageNode& node, std::string_view text) {
  if (text.empty()) return;
  const std::string_view old = node.value();
  if (old.size() + text.size() > UINT32_MAX) throw std::length_error("message value too long");
  const size_t size = old.size() + text.size();
  char* room = static_cast<char*>(arena_.allocate(size, 1));
  std::memcpy(room, old.data(), old.size());
  std::memcpy(room + old.size(), text.data(), text.size());
  if (size <= QORMessageNode::kInlineValue) {
    setValue(node, std::string_view(room, size));
    return;
  }
  node.setFarText(room);
  node.size_ = static_cast<uint32_t>(size);
}

// Fresh tables and names in the arena, which holds nothing else afterwards.
void QORMessageStore::resetTables() {
  names_.reset();
  shared_.reset();
  // Swapped with empty ones of the same arena, so that none keeps room the arena gives up.
  std::pmr::vector<unsigned char*>(&arena_).swap(table_.chunks);
  std::pmr::vector<std::string_view>(&arena_).swap(table_.typeNames);
  std::pmr::vector<Block>(&arena_).swap(blocks_);
  arena_.release();
  names_.emplace(&arena_);
  shared_.emplace(&arena_);
  table_.chunks.reserve(8);
  table_.typeNames.assign(std::begin(kCommonTypes), std::end(kCommonTypes));
}

void QORMessageStore::release() {
  const Block first = blocks_.front();
  for (size_t i = 1; i < blocks_.size(); ++i) {
    upstream()->deallocate(blocks_[i].room, blocks_[i].size, chunks::kChunkAlign);
  }
  resetTables();
  blocks_.push_back(first);
  runNext_ = runEnd_ = nullptr;
  run_ = 1;
  startChunk(first.room, first.size);
}
