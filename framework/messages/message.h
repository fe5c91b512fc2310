// Messages: an in-memory tree of elements. Each element has a numeric tag, a type name and a
// value text, and ordered children; siblings keep their order and tags may repeat. The root is
// an element too (tag 0, no type) whose children are the message's top-level elements.
//
// Value types and their type names: "int" (decimal, 64-bit signed), "string", "bytes" (any
// bytes; hex in files), "guid" (GUID text), "sid" (SID text). Containers have an empty type name
// or a record type name (realm elements are "QORRealm", "QORDirRealm").
//
// Files are XML:
//   <qor-message>
//     <e tag="1307"><e tag="1101" type="guid">...</e></e>
//   </qor-message>
// one <e> per element, its tag and type name as attributes, its value as text. Loading refuses
// a file that is not well-formed or not of this form, whole: nothing is half-loaded.
//
// A message keeps its elements in storage of its own (message_store.h): building one costs
// a few large blocks, destroying one gives them back at once. Siblings are linked, so moving
// to the next sibling costs the same whatever came before.
//
// Threads: a message and its iterators are used by one thread at a time; a message that nobody
// changes may be read from several threads through iterators of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/base/export.h"
#include "framework/messages/message_chunks.h"

class QORMessageNode;
class QORMessageIterator;
class QORMessageStore;

class QOR_FRAMEWORK_API QORMessage {
 public:
  QORMessage();
  ~QORMessage();
  QORMessage(const QORMessage&) = delete;
  QORMessage& operator=(const QORMessage&) = delete;

  // A new message with the same content. The flag is kept for callers that say why they copy
  // (0: handing over, 1: before an edit); both make a deep copy.
  std::unique_ptr<QORMessage> duplicate(int flag) const;

  // A cursor on the root; the caller owns it. The message must outlive it.
  std::unique_ptr<QORMessageIterator> createIterator();
  std::unique_ptr<QORMessageIterator> createIterator() const;

  // Writes the message as XML to `path` (truncating it); 0 on success, -1 otherwise (the
  // error message says why).
  int saveToFile(const std::string& path) const;
  // The text saveToFile writes, for a caller that writes the file itself (safe replacement);
  // 0, or -1 when the message holds what a file cannot carry back.
  int toFileText(std::string* out) const;
  // The XML text of the message.
  std::string toXml() const;

  // Loads a message file; 0 and *out set on success; -1 with a clear error message otherwise.
  // Only a regular file of at most kMaxFileSize bytes is read, and a link is not followed.
  static int loadFromFile(const std::string& path, std::unique_ptr<QORMessage>* out);
  static int loadFromXml(const std::string& xml, std::unique_ptr<QORMessage>* out);

  // Removes every element: the message is as new, and its room is given back at once. Nodes
  // and cursors of the message are invalid afterwards.
  void clear();

  static constexpr size_t kMaxFileSize = 128 * 1024 * 1024;

  QORMessageNode& root() { return *root_; }
  const QORMessageNode& root() const { return *root_; }

 private:
  std::unique_ptr<QORMessageStore> store_;
  QORMessageNode* root_;  // in *store_
};

// One element of a message tree, as readers see it; elements are made and changed through
// QORMessageIterator only. The message owns its elements: they live as long as it does (or
// until they are removed, or the message is cleared). An element is 44 bytes: it links to its
// relatives and names its type by 32-bit numbers that its chunk's table resolves
// (message_chunks.h).
class QOR_FRAMEWORK_API QORMessageNode {
 public:
  QORMessageNode(const QORMessageNode&) = delete;
  QORMessageNode& operator=(const QORMessageNode&) = delete;

  uint32_t tag() const { return tag_; }
  std::string_view type() const { return table().typeNames[type_]; }
  std::string_view value() const {
    if (size_ <= kInlineValue) return std::string_view(text_, size_);
    return std::string_view(farText(), size_);
  }
  const QORMessageNode* parent() const { return at(parent_); }
  const QORMessageNode* firstChild() const { return at(firstChild_); }
  const QORMessageNode* nextSibling() const { return at(next_); }
  // First child tagged `tag`, or null.
  const QORMessageNode* child(uint32_t tag) const;
  size_t childCount() const;

 private:
  friend class QORMessageStore;
  friend class QORMessageIterator;
  friend class QORMessage;

  // Values up to this size sit in the element itself; longer ones elsewhere in the store, the
  // element holding their address in the same room.
  static constexpr uint32_t kInlineValue = 16;

  QORMessageNode() = default;
  const qor_message_chunks::Table& table() const {
    return *qor_message_chunks::headOf(this).table;
  }
  QORMessageNode* at(uint32_t link) const {
    return link == qor_message_chunks::kNoLink ? nullptr : table().node(link);
  }
  // This element's own link: its chunk's number and its place after the chunk's head.
  uint32_t link() const {
    const qor_message_chunks::Head& head = qor_message_chunks::headOf(this);
    const auto* first = reinterpret_cast<const QORMessageNode*>(
        reinterpret_cast<const unsigned char*>(&head) + qor_message_chunks::kHeadSize);
    return head.number << qor_message_chunks::kSlotBits | static_cast<uint32_t>(this - first);
  }
  const char* farText() const {
    const char* text;
    std::memcpy(&text, text_, sizeof text);
    return text;
  }
  void setFarText(const char* text) { std::memcpy(text_, &text, sizeof text); }
  QORMessageNode* lastChild() const;
  void appendChild(QORMessageNode* child);
  void insertAfter(QORMessageNode* sibling);
  void unlink();

  uint32_t parent_ = qor_message_chunks::kNoLink;
  uint32_t firstChild_ = qor_message_chunks::kNoLink;
  uint32_t next_ = qor_message_chunks::kNoLink;
  uint32_t prev_ = qor_message_chunks::kNoLink;  // the first child's is the last child
  uint32_t type_ = 0;                            // in the table's type names
  uint32_t tag_ = 0;
  uint32_t size_ = 0;
  char text_[kInlineValue] = {};
};

static_assert(sizeof(QORMessageNode) == qor_message_chunks::kNodeSize,
              "chunks are laid out for this element size");
// A cursor on an element of a message. Operations that move answer 0 when they moved and -1
// (cursor unchanged) otherwise. A cursor is a plain value: copies move on their own.
class QOR_FRAMEWORK_API QORMessageIterator {
 public:
  explicit QORMessageIterator(QORMessageNode& node) : current_(&node) {}

  // Moves to the first child tagged `tag`.
  int enterChild(uint32_t tag);
  // Appends a new child tagged `tag` (empty type, no value) and moves to it; 0.
  int addChild(uint32_t tag);
  // Adds a new element tagged `tag` right after the current one and moves to it; -1 at the
  // root.
  int addSibling(uint32_t tag);
  // Kept for writers that know how many children they will add; children are linked, so
  // there is nothing to make room for. Changes nothing visible.
  void reserveChildren(size_t count);
  // Moves to the parent; -1 at the root.
  int up();
  int enterFirstChild();
  int nextSibling();
  int enterFirstChildTagged(uint32_t tag);
  int nextSiblingTagged(uint32_t tag);
  // Removes the current element with its children and moves to its parent; -1 at the root.
  int removeCurrent();

  uint32_t tag() const { return current_->tag_; }
  int typeName(std::string* out) const;
  // The type name without a copy; valid as long as the message.
  std::string_view typeText() const { return current_->type(); }
  void setTypeName(std::string_view type);
  bool isRoot() const { return current_->parent_ == qor_message_chunks::kNoLink; }

  // Typed values of the current element. Setters also set the type name; getters answer -1
  // (output untouched) when the element has another type or a malformed value.
  void setInt(int64_t value);
  int getInt(int64_t* out) const;
  void setString(const std::string& value);
  int getString(std::string* out) const;
  void setBytes(const std::string& value);
  int getBytes(std::string* out) const;
  // Raw value text under a given type name (used by the GUID and SID codecs).
  void setValue(std::string_view type, std::string_view text);
  // The value without a copy; valid until the element's value changes.
  std::string_view valueText() const { return current_->value(); }

  // Values of a child element: the write forms add a new child `tag`, the read forms read the
  // first child `tag`; the cursor stays where it was. 0 on success.
  int writeInt(uint32_t tag, int64_t value);
  int readInt(uint32_t tag, int64_t* out) const;
  int writeString(uint32_t tag, const std::string& value);
  int readString(uint32_t tag, std::string* out) const;
  int writeBytes(uint32_t tag, const std::string& value);
  int readBytes(uint32_t tag, std::string* out) const;

  // A second cursor on the same element.
  std::unique_ptr<QORMessageIterator> clone() const;

  // How many elements this cursor has stepped over since it was made: the work its moves
  // cost, which callers that walk large messages can hold to a bound.
  size_t steps() const { return steps_; }

  QORMessageNode& node() { return *current_; }
  const QORMessageNode& node() const { return *current_; }

 private:
  void setTyped(uint32_t type, std::string_view text);
  QORMessageStore& store() const { return *current_->table().store; }

  QORMessageNode* current_;  // not owning: the message owns its nodes
  size_t steps_ = 0;
};
