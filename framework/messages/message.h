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
// Threads: a message and its iterators are used by one thread at a time; a message that nobody
// changes may be read from several threads through iterators of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/base/export.h"

struct QORMessageNode;
class QORMessageIterator;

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
  // The XML text of the message.
  std::string toXml() const;

  // Loads a message file; 0 and *out set on success; -1 with a clear error message otherwise.
  static int loadFromFile(const std::string& path, std::unique_ptr<QORMessage>* out);
  static int loadFromXml(const std::string& xml, std::unique_ptr<QORMessage>* out);

  QORMessageNode& root() { return *root_; }
  const QORMessageNode& root() const { return *root_; }

 private:
  std::unique_ptr<QORMessageNode> root_;
};

// One element of a message tree.
struct QOR_FRAMEWORK_API QORMessageNode {
  uint32_t tag = 0;
  std::string type;
  std::string value;
  std::vector<std::unique_ptr<QORMessageNode>> children;
  QORMessageNode* parent = nullptr;  // not owning

  std::unique_ptr<QORMessageNode> clone(QORMessageNode* newParent) const;
};

// A cursor on an element of a message. Operations that move answer 0 when they moved and -1
// (cursor unchanged) otherwise.
class QOR_FRAMEWORK_API QORMessageIterator {
 public:
  explicit QORMessageIterator(QORMessageNode& node) : current_(&node) {}

  // Moves to the first child tagged `tag`.
  int enterChild(uint32_t tag);
  // Appends a new child tagged `tag` (empty type, no value) and moves to it; 0.
  int addChild(uint32_t tag);
  // Makes room for `count` more children of the current element, so that a writer that knows
  // how many it will add does not regrow the list on the way. Changes nothing visible.
  void reserveChildren(size_t count);
  // Moves to the parent; -1 at the root.
  int up();
  int enterFirstChild();
  int nextSibling();
  int enterFirstChildTagged(uint32_t tag);
  int nextSiblingTagged(uint32_t tag);
  // Removes the current element with its children and moves to its parent; -1 at the root.
  int removeCurrent();

  uint32_t tag() const { return current_->tag; }
  int typeName(std::string* out) const;
  void setTypeName(const std::string& type);
  bool isRoot() const { return current_->parent == nullptr; }

  // Typed values of the current element. Setters also set the type name; getters answer -1
  // (output untouched) when the element has another type or a malformed value.
  void setInt(int64_t value);
  int getInt(int64_t* out) const;
  void setString(const std::string& value);
  int getString(std::string* out) const;
  void setBytes(const std::string& value);
  int getBytes(std::string* out) const;
  // Raw value text under a given type name (used by the GUID and SID codecs).
  void setValue(const std::string& type, const std::string& text);
  void setValue(const std::string& type, std::string&& text);
  const std::string& valueText() const { return current_->value; }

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

  QORMessageNode& node() { return *current_; }
  const QORMessageNode& node() const { return *current_; }

 private:
  // Where the current element stands among its siblings; checked before use, so a stale hint
  // (after an edit through another cursor) only costs a search.
  size_t siblingIndex() const;

  QORMessageNode* current_;  // not owning: the message owns its nodes
  mutable size_t indexHint_ = 0;
};
