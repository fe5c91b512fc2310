// Message trees: their elements, cursors and copies. Their XML files: message_xml.cpp.
#include "framework/messages/message.h"

#include <charconv>
#include <utility>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message_store.h"

namespace {

// Takes the whole text or nothing: an optional minus, then digits up to the end. An empty text, a
// lone "-", a plus sign or a space is refused, and *out is written on success alone.
bool parseInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i >= text.size()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tests for overflow before it can happen. At value -922337203685477580 the digit 8 passes and
    // gives exactly INT64_MIN, while for 9 the bound is -922337203685477579 and the number is
    // refused.
    if (value < (INT64_MIN + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    // 9223372036854775808 without a minus ends here: INT64_MIN has no positive counterpart, so
    // negating it would overflow.
    if (value == INT64_MIN) return false;
    value = -value;
  }
  *out = value;
  return true;
}


// Copies the children of `from` below the cursor's element, in order.
void copyChildren(const QORMessageNode& from, QORMessageIterator& to) {
  for (const QORMessageNode* child = from.firstChild(); child; child = child->nextSibling()) {
    to.addChild(child->tag());
    // The type goes over as its name, since a type number is looked up in the table behind the
    // element's own chunk; setValue interns the name for the receiving message.
    to.setValue(child->type(), child->value());
    copyChildren(*child, to);
    // Back to the parent, or the next child would land below this one. The recursion goes as deep
    // as the tree does.
    to.up();
  }
}

}  // namespace

// --- QORMessageNode ---

const QORMessageNode* QORMessageNode::child(uint32_t tag) const {
  for (const QORMessageNode* c = firstChild(); c != nullptr; c = c->nextSibling()) {
    if (c->tag_ == tag) return c;
  }
  return nullptr;
}

size_t QORMessageNode::childCount() const {
  size_t count = 0;
  for (const QORMessageNode* c = firstChild(); c != nullptr; c = c->nextSibling()) ++count;
  return count;
}

QORMessageNode* QORMessageNode::lastChild() const {
  const QORMessageNode* first = firstChild();
  // The first child's prev_ holds the last child, so no walk is needed.
  return first == nullptr ? nullptr : at(first->prev_);
}

// Expects an element that is in no list: its parent and sibling links are overwritten. With
// children A and B, appending C reads B from A's prev_, links B to C, and makes A's prev_ name C.
void QORMessageNode::appendChild(QORMessageNode* child) {
  const uint32_t childLink = child->link();
  child->parent_ = link();
  child->next_ = qor_message_chunks::kNoLink;
  QORMessageNode* first = at(firstChild_);
  if (first == nullptr) {
    // An only child is also the last one, so its prev_ names itself.
    child->prev_ = childLink;
    firstChild_ = childLink;
    return;
  }
  at(first->prev_)->next_ = childLink;
  child->prev_ = first->prev_;
  first->prev_ = childLink;
}

void QORMessageNode::insertAfter(QORMessageNode* sibling) {
  // Behind the last child it is an append, which also updates the first child's prev_. The root
  // has no parent to append to, so addSibling refuses it beforehand.
  if (next_ == qor_message_chunks::kNoLink) {
    at(parent_)->appendChild(sibling);
    return;
  }
  const uint32_t siblingLink = sibling->link();
  sibling->parent_ = parent_;
  sibling->prev_ = link();
  sibling->next_ = next_;
  at(next_)->prev_ = siblingLink;
  next_ = siblingLink;
}

// Takes the element out of its parent's list, its own children still attached to it. It needs a
// parent, which removeCurrent checks.
void QORMessageNode::unlink() {
  QORMessageNode* parent = at(parent_);
  if (parent->firstChild_ == link()) {
    parent->firstChild_ = next_;
    // The new first child inherits the link to the last one. Removing A from A, B, C makes B's
    // prev_ name C; from A, B it makes B's prev_ name B itself.
    if (next_ != qor_message_chunks::kNoLink) at(next_)->prev_ = prev_;
  } else {
    at(prev_)->next_ = next_;
    // When the last child goes, the first child's prev_ must step back: removing C from A, B, C
    // makes A's prev_ name B.
    at(next_ != qor_message_chunks::kNoLink ? next_ : parent->firstChild_)->prev_ = prev_;
  }
  parent_ = qor_message_chunks::kNoLink;
  next_ = qor_message_chunks::kNoLink;
  prev_ = qor_message_chunks::kNoLink;
}

// --- QORMessage ---

QORMessage::QORMessage()
    : store_(std::make_unique<QORMessageStore>()), root_(store_->newNode(0)) {}

QORMessage::~QORMessage() = default;

void QORMessage::clear() {
  store_->release();
  // The old root went with the released store, so root_ must be set anew before anything uses the
  // message.
  root_ = store_->newNode(0);
}

std::unique_ptr<QORMessage> QORMessage::duplicate(int /*flag*/) const {
  auto copy = std::make_unique<QORMessage>();
  // The new message already has its root, so only what hangs below the root is copied.
  QORMessageIterator to(*copy->root_);
  copyChildren(*root_, to);
  return copy;
}

std::unique_ptr<QORMessageIterator> QORMessage::createIterator() {
  return std::make_unique<QORMessageIterator>(*root_);
}

std::unique_ptr<QORMessageIterator> QORMessage::createIterator() const {
  // A cursor can write; on a const message the caller promises only to read through it.
  return std::make_unique<QORMessageIterator>(*root_);
}

// --- QORMessageIterator ---

int QORMessageIterator::enterChild(uint32_t tag) {
  for (QORMessageNode* c = current_->at(current_->firstChild_); c != nullptr;
       c = c->at(c->next_)) {
    // Every element looked at counts, also when the search fails: among children tagged 5, 7, 7,
    // looking for 7 adds 2 steps and looking for 9 adds 3 with the cursor unmoved.
    ++steps_;
    if (c->tag_ == tag) {
      current_ = c;
      return qor_result::kOk;
    }
  }
  return qor_result::kFailed;
}

void QORMessageIterator::reserveChildren(size_t /*count*/) {}

int QORMessageIterator::addChild(uint32_t tag) {
  QORMessageNode* child = store().newNode(tag);
  current_->appendChild(child);
  current_ = child;
  return qor_result::kOk;
}

int QORMessageIterator::addSibling(uint32_t tag) {
  if (isRoot()) return qor_result::kFailed;
  QORMessageNode* sibling = store().newNode(tag);
  current_->insertAfter(sibling);
  current_ = sibling;
  return qor_result::kOk;
}

int QORMessageIterator::up() {
  if (isRoot()) return qor_result::kFailed;
  current_ = current_->at(current_->parent_);
  return qor_result::kOk;
}

int QORMessageIterator::enterFirstChild() {
  if (current_->firstChild_ == qor_message_chunks::kNoLink) return qor_result::kFailed;
  current_ = current_->at(current_->firstChild_);
  ++steps_;
  return qor_result::kOk;
}

int QORMessageIterator::nextSibling() {
  if (current_->next_ == qor_message_chunks::kNoLink) return qor_result::kFailed;
  current_ = current_->at(current_->next_);
  ++steps_;
  return qor_result::kOk;
}

int QORMessageIterator::enterFirstChildTagged(uint32_t tag) { return enterChild(tag); }

// The search starts behind the current element, so enterFirstChildTagged followed by repeated
// calls of this visits each child of that tag once, in order.
int QORMessageIterator::nextSiblingTagged(uint32_t tag) {
  for (QORMessageNode* s = current_->at(current_->next_); s != nullptr; s = s->at(s->next_)) {
    ++steps_;
    if (s->tag_ == tag) {
      current_ = s;
      return qor_result::kOk;
    }
  }
  return qor_result::kFailed;
}

int QORMessageIterator::removeCurrent() {
  // Fetched before unlink() clears the link. The cursor ends on the parent, so a caller that wants
  // to go on with the next sibling must take a cursor on it before removing.
  QORMessageNode* parent = current_->at(current_->parent_);
  if (parent == nullptr) return qor_result::kFailed;
  current_->unlink();
  current_ = parent;
  return qor_result::kOk;
}

int QORMessageIterator::typeName(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  out->assign(current_->type());
  return qor_result::kOk;
}

// Changes the type alone; the value text stays and is read under the new type from then on.
void QORMessageIterator::setTypeName(std::string_view type) {
  current_->type_ = store().intern(type);
}

// The typed setters and setValue all pass through here, so type and text change together and the
// getters can judge by the type number.
void QORMessageIterator::setTyped(uint32_t type, std::string_view text) {
  current_->type_ = type;
  if (type == QORMessageStore::kGuidType) {
    store().setSharedValue(*current_, text);
  } else {
    store().setValue(*current_, text);
  }
}

void QORMessageIterator::setInt(int64_t value) {
  // The longest value, "-9223372036854775808", has 20 characters, so the conversion always fits.
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  setTyped(QORMessageStore::kIntType, std::string_view(text, end - text));
}

int QORMessageIterator::getInt(int64_t* out) const {
  if (out == nullptr) return invalidArgument();
  int64_t value = 0;
  // Parsed into a local, so a malformed value leaves *out untouched.
  if (current_->type_ != QORMessageStore::kIntType || !parseInt64(current_->value(), &value))
    return qor_result::kFailed;
  *out = value;
  return qor_result::kOk;
}

void QORMessageIterator::setString(const std::string& value) {
  setTyped(QORMessageStore::kStringType, value);
}

int QORMessageIterator::getString(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  if (current_->type_ != QORMessageStore::kStringType) return qor_result::kFailed;
  out->assign(current_->value());
  return qor_result::kOk;
}

void QORMessageIterator::setBytes(const std::string& value) {
  setTyped(QORMessageStore::kBytesType, value);
}

int QORMessageIterator::getBytes(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  if (current_->type_ != QORMessageStore::kBytesType) return qor_result::kFailed;
  out->assign(current_->value());
  return qor_result::kOk;
}

// The text is not checked against the type: "abc" stored as "int" is accepted here and refused by
// getInt.
void QORMessageIterator::setValue(std::string_view type, std::string_view text) {
  setTyped(store().intern(type), text);
}

// Works through a cursor of its own, so this one stays put. It always adds: writing one tag twice
// leaves two children, and readInt answers with the first.
int QORMessageIterator::writeInt(uint32_t tag, int64_t value) {
  QORMessageIterator child(*current_);
  child.addChild(tag);
  child.setInt(value);
  return qor_result::kOk;
}

int QORMessageIterator::readInt(uint32_t tag, int64_t* out) const {
  QORMessageIterator child(*current_);
  // Only the first child of that tag is tried; if it has another type the read fails, even when a
  // later one would fit. The steps are counted on the temporary cursor, not on this one.
  if (child.enterChild(tag) != 0) return qor_result::kFailed;
  return child.getInt(out);
}

int QORMessageIterator::writeString(uint32_t tag, const std::string& value) {
  QORMessageIterator child(*current_);
  child.addChild(tag);
  child.setString(value);
  return qor_result::kOk;
}

int QORMessageIterator::readString(uint32_t tag, std::string* out) const {
  QORMessageIterator child(*current_);
  if (child.enterChild(tag) != 0) return qor_result::kFailed;
  return child.getString(out);
}

int QORMessageIterator::writeBytes(uint32_t tag, const std::string& value) {
  QORMessageIterator child(*current_);
  child.addChild(tag);
  child.setBytes(value);
  return qor_result::kOk;
}

int QORMessageIterator::readBytes(uint32_t tag, std::string* out) const {
  QORMessageIterator child(*current_);
  if (child.enterChild(tag) != 0) return qor_result::kFailed;
  return child.getBytes(out);
}

// Copies the step count too, so the clone counts on from there instead of from zero.
std::unique_ptr<QORMessageIterator> QORMessageIterator::clone() const {
  return std::make_unique<QORMessageIterator>(*this);
}
