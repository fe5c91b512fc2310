// The arena of a message and its interned type names.
#include "framework/messages/message_store.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "framework/messages/message.h"

namespace {

// Type names that nearly every message uses: static, so that no message keeps a copy.
const std::string_view kCommonTypes[] = {"", "int", "string", "bytes", "guid", "sid"};

}  // namespace

QORMessageStore::QORMessageStore() : arena_(first_, sizeof first_) { names_.emplace(&arena_); }

const std::string_view* QORMessageStore::noType() { return &kCommonTypes[0]; }
const std::string_view* QORMessageStore::intType() { return &kCommonTypes[1]; }
const std::string_view* QORMessageStore::stringType() { return &kCommonTypes[2]; }
const std::string_view* QORMessageStore::bytesType() { return &kCommonTypes[3]; }
const std::string_view* QORMessageStore::guidType() { return &kCommonTypes[4]; }

QORMessageNode* QORMessageStore::newNode(uint32_t tag) {
  void* room = arena_.allocate(sizeof(QORMessageNode), alignof(QORMessageNode));
  // The arena owns the room; nodes hold nothing that needs destroying.
  QORMessageNode* node = ::new (room) QORMessageNode();
  node->store_ = this;
  node->tag_ = tag;
  node->type_ = noType();
  return node;
}

const std::string_view* QORMessageStore::intern(std::string_view name) {
  for (const std::string_view& common : kCommonTypes) {
    if (common == name) return &common;
  }
  auto found = names_->find(name);
  if (found != names_->end()) return &*found;
  char* text = static_cast<char*>(arena_.allocate(name.size(), 1));
  std::memcpy(text, name.data(), name.size());
  return &*names_->insert(std::string_view(text, name.size())).first;
}

void QORMessageStore::setValue(QORMessageNode& node, std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("message value too long");
  const uint32_t size = static_cast<uint32_t>(text.size());
  if (size <= QORMessageNode::kInlineValue) {
    if (size != 0) std::memmove(node.text_.inline_, text.data(), size);
  } else {
    char* room = static_cast<char*>(arena_.allocate(size, 1));
    std::memcpy(room, text.data(), size);
    node.text_.far_ = room;
  }
  node.size_ = size;
}

void QORMessageStore::setSharedValue(QORMessageNode& node, std::string_view text) {
  if (text.size() <= QORMessageNode::kInlineValue) {
    setValue(node, text);
    return;
  }
  if (text.size() > UINT32_MAX) throw std::length_error("message value too long");
  const std::string_view* kept = intern(text);
  node.text_.far_ = kept->data();
  node.size_ = static_cast<uint32_t>(kept->size());
}

void QORMessageStore::appendValue(QORMessageNode& node, std::string_view text) {
  if (text.empty()) return;
  const std::string_view old = node.value();
  if (old.size() + text.size() > UINT32_MAX) throw std::length_error("message value too long");
  const size_t size = old.size() + text.size();
  char* room = static_cast<char*>(arena_.allocate(size, 1));
  std::memcpy(room, old.data(), old.size());
  std::memcpy(room + old.size(), text.data(), text.size());
  setValue(node, std::string_view(room, size));
}

void QORMessageStore::release() {
  names_.reset();
  arena_.release();
  names_.emplace(&arena_);
}
