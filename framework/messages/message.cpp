// Message trees and their XML files. Loading builds the whole tree aside and hands it over only
// when every element has been checked, so a refused file leaves nothing behind.
#include "framework/messages/message.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <pugixml.hpp>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/files/file_read.h"
#include "framework/messages/message_store.h"

namespace {

constexpr const char* kRootName = "qor-message";
constexpr const char* kElementName = "e";
constexpr const char* kTagAttribute = "tag";
constexpr const char* kTypeAttribute = "type";
constexpr const char* kBytesType = "bytes";

// Deeper files are refused: the tree is freed recursively, and no configuration nests anywhere
// near this.
constexpr int kMaxDepth = 256;

// Keep whitespace-only values (a value that is all blanks is still a value), but not the
// indentation between elements; no line-end or attribute rewriting, so values come back
// byte for byte.
// A DOCTYPE is parsed only to be refused: no message file has one, and its entity declarations
// are what entity-expansion attacks are made of.
constexpr unsigned kParseFlags =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single | pugi::parse_doctype;

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return qor_result::kFailed;
}

[[nodiscard]] bool fromHex(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  *out = std::move(bytes);
  return true;
}

// Strict decimal: digits only, in range; no sign, spaces or base prefixes.
[[nodiscard]] bool parseTag(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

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
    if (value < (INT64_MIN + digit) / 10) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return false;
    value = -value;
  }
  *out = value;
  return true;
}

// --- loading ---

class Loader {
 public:
  explicit Loader(QORMessageStore& store) : store_(store) {}

  // Fills `into` with the children of `from`; false with the error message set.
  bool loadChildren(const pugi::xml_node& from, QORMessageNode* into, int depth) {
    if (depth > kMaxDepth) return fail("Message is nested too deeply");
    QORMessageIterator at(*into);
    for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (at.isRoot()) return fail("Message root holds text");
        store_.appendValue(*into, child.value());
        continue;
      }
      if (child.type() != pugi::node_element) continue;  // comments and the like are dropped
      if (std::strcmp(child.name(), kElementName) != 0) {
        setErrorMessage("Unexpected element <%.64s> in message (only <e> is allowed)",
                        child.name());
        return false;
      }
      if (!loadElement(child, into, depth + 1)) return false;
    }
    if (into->firstChild() != nullptr && !into->value().empty()) {
      setErrorMessage("Message element %u has both a value and child elements", into->tag());
      return false;
    }
    return true;
  }

 private:
  static bool fail(const char* text) {
    setErrorMessage("%s", text);
    return false;
  }

  bool loadElement(const pugi::xml_node& element, QORMessageNode* parent, int depth) {
    uint32_t tag = 0;
    std::string_view type;
    if (!readAttributes(element, &tag, &type)) return false;
    QORMessageIterator it(*parent);
    it.addChild(tag);
    it.setTypeName(type);
    QORMessageNode* node = &it.node();
    if (!loadChildren(element, node, depth)) return false;
    if (node->type() == kBytesType) {
      std::string raw;
      if (!fromHex(node->value(), &raw)) {
        setErrorMessage("Message element %u has a malformed bytes value", node->tag());
        return false;
      }
      store_.setValue(*node, raw);
    }
    return true;
  }

  static bool readAttributes(const pugi::xml_node& element, uint32_t* tag,
                             std::string_view* type) {
    bool haveTag = false;
    bool haveType = false;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
      if (std::strcmp(a.name(), kTagAttribute) == 0 && !haveTag) {
        if (!parseTag(a.value(), tag)) {
          setErrorMessage("Message element has an invalid tag \"%.32s\"", a.value());
          return false;
        }
        haveTag = true;
      } else if (std::strcmp(a.name(), kTypeAttribute) == 0 && !haveType) {
        *type = a.value();
        haveType = true;
      } else {
        setErrorMessage("Message element has an unknown or repeated attribute \"%.64s\"",
                        a.name());
        return false;
      }
    }
    if (!haveTag) return fail("Message element has no tag attribute");
    return true;
  }

  QORMessageStore& store_;
};

// --- saving ---

void saveChildren(const QORMessageNode& from, pugi::xml_node into) {
  for (const QORMessageNode* child = from.firstChild(); child; child = child->nextSibling()) {
    pugi::xml_node e = into.append_child(kElementName);
    e.append_attribute(kTagAttribute).set_value(static_cast<unsigned long long>(child->tag()));
    const std::string type(child->type());
    if (!type.empty()) e.append_attribute(kTypeAttribute).set_value(type.c_str());
    const std::string text =
        type == kBytesType ? toHex(child->value()) : std::string(child->value());
    if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(text.c_str());
    saveChildren(*child, e);
  }
}

// What a file cannot carry back: a NUL inside a text value (XML has no way to write it) and a
// value beside children (the loader refuses such elements).
bool checkSavable(const QORMessageNode& node) {
  if (node.type() != kBytesType && node.value().find('\0') != std::string_view::npos) {
    setErrorMessage("Message element %u holds a NUL character outside a bytes value", node.tag());
    return false;
  }
  if (!node.value().empty() && (node.firstChild() != nullptr || node.parent() == nullptr)) {
    setErrorMessage("Message element %u has both a value and child elements", node.tag());
    return false;
  }
  for (const QORMessageNode* child = node.firstChild(); child; child = child->nextSibling()) {
    if (!checkSavable(*child)) return false;
  }
  return true;
}

// Copies the children of `from` below the cursor's element, in order.
void copyChildren(const QORMessageNode& from, QORMessageIterator& to) {
  for (const QORMessageNode* child = from.firstChild(); child; child = child->nextSibling()) {
    to.addChild(child->tag());
    to.setValue(child->type(), child->value());
    copyChildren(*child, to);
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
  return first == nullptr ? nullptr : at(first->prev_);
}

void QORMessageNode::appendChild(QORMessageNode* child) {
  const uint32_t childLink = child->link();
  child->parent_ = link();
  child->next_ = qor_message_chunks::kNoLink;
  QORMessageNode* first = at(firstChild_);
  if (first == nullptr) {
    child->prev_ = childLink;
    firstChild_ = childLink;
    return;
  }
  at(first->prev_)->next_ = childLink;
  child->prev_ = first->prev_;
  first->prev_ = childLink;
}

void QORMessageNode::insertAfter(QORMessageNode* sibling) {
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

void QORMessageNode::unlink() {
  QORMessageNode* parent = at(parent_);
  if (parent->firstChild_ == link()) {
    parent->firstChild_ = next_;
    if (next_ != qor_message_chunks::kNoLink) at(next_)->prev_ = prev_;
  } else {
    at(prev_)->next_ = next_;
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
  root_ = store_->newNode(0);
}

std::unique_ptr<QORMessage> QORMessage::duplicate(int /*flag*/) const {
  auto copy = std::make_unique<QORMessage>();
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

std::string QORMessage::toXml() const {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  saveChildren(*root_, doc.append_child(kRootName));
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

int QORMessage::toFileText(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  if (!checkSavable(*root_)) return qor_result::kFailed;
  *out = toXml();
  return qor_result::kOk;
}

int QORMessage::saveToFile(const std::string& path) const {
  std::string xml;
  if (toFileText(&xml) != 0) return qor_result::kFailed;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    setErrorMessage("Couldn't write message file %s: %s", path.c_str(), std::strerror(errno));
    return qor_result::kFailed;
  }
  file.write(xml.data(), static_cast<std::streamsize>(xml.size()));
  file.close();
  if (!file) {
    setErrorMessage("Couldn't write message file %s", path.c_str());
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

int QORMessage::loadFromFile(const std::string& path, std::unique_ptr<QORMessage>* out) {
  if (out == nullptr) return invalidArgument();
  std::string xml;
  const int read = QORReadRegularFile(path, kMaxFileSize, &xml);
  if (read == QOR_READ_MISSING) {
    setErrorMessage("Couldn't read message file %s: %s", path.c_str(), std::strerror(ENOENT));
    return qor_result::kFailed;
  }
  if (read != 0) {
    const std::string reason = getErrorMessage();
    setErrorMessage("Couldn't read message file: %s", reason.c_str());
    return qor_result::kFailed;
  }
  if (loadFromXml(xml, out) != 0) {
    const std::string reason = getErrorMessage();
    setErrorMessage("Message file %s refused: %s", path.c_str(), reason.c_str());
    return qor_result::kFailed;
  }
  return qor_result::kOk;
}

int QORMessage::loadFromXml(const std::string& xml, std::unique_ptr<QORMessage>* out) {
  if (out == nullptr) return invalidArgument();
  if (xml.find_first_not_of(" \t\r\n") == std::string::npos) {
    setErrorMessage("Message is empty");
    return qor_result::kFailed;
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
  if (parsed.status == pugi::status_no_document_element) {
    setErrorMessage("Message is empty");
    return qor_result::kFailed;
  }
  if (!parsed) {
    setErrorMessage("Message is not well-formed XML: %s at offset %lld", parsed.description(),
                    static_cast<long long>(parsed.offset));
    return qor_result::kFailed;
  }
  pugi::xml_node rootElement;
  for (pugi::xml_node child = doc.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_doctype) {
      setErrorMessage("Message has a DOCTYPE, which message files never carry");
      return qor_result::kFailed;
    }
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata ||
        (child.type() == pugi::node_element && rootElement)) {
      setErrorMessage("Message has content outside its root element");
      return qor_result::kFailed;
    }
    if (child.type() == pugi::node_element) rootElement = child;
  }
  if (!rootElement) {
    setErrorMessage("Message is empty");
    return qor_result::kFailed;
  }
  if (std::strcmp(rootElement.name(), kRootName) != 0) {
    setErrorMessage("Message root element must be <%s>, not <%.64s>", kRootName,
                    rootElement.name());
    return qor_result::kFailed;
  }
  if (rootElement.first_attribute()) {
    setErrorMessage("Message root element has an unknown attribute \"%.64s\"",
                    rootElement.first_attribute().name());
    return qor_result::kFailed;
  }
  auto message = std::make_unique<QORMessage>();
  Loader loader(*message->store_);
  if (!loader.loadChildren(rootElement, message->root_, 0)) return qor_result::kFailed;
  *out = std::move(message);
  return qor_result::kOk;
}

// --- QORMessageIterator ---

int QORMessageIterator::enterChild(uint32_t tag) {
  for (QORMessageNode* c = current_->at(current_->firstChild_); c != nullptr;
       c = c->at(c->next_)) {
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

void QORMessageIterator::setTypeName(std::string_view type) {
  current_->type_ = store().intern(type);
}

void QORMessageIterator::setTyped(uint32_t type, std::string_view text) {
  current_->type_ = type;
  if (type == QORMessageStore::kGuidType) {
    store().setSharedValue(*current_, text);
  } else {
    store().setValue(*current_, text);
  }
}

void QORMessageIterator::setInt(int64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  setTyped(QORMessageStore::kIntType, std::string_view(text, end - text));
}

int QORMessageIterator::getInt(int64_t* out) const {
  if (out == nullptr) return invalidArgument();
  int64_t value = 0;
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

void QORMessageIterator::setValue(std::string_view type, std::string_view text) {
  setTyped(store().intern(type), text);
}

int QORMessageIterator::writeInt(uint32_t tag, int64_t value) {
  QORMessageIterator child(*current_);
  child.addChild(tag);
  child.setInt(value);
  return qor_result::kOk;
}

int QORMessageIterator::readInt(uint32_t tag, int64_t* out) const {
  QORMessageIterator child(*current_);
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

std::unique_ptr<QORMessageIterator> QORMessageIterator::clone() const {
  return std::make_unique<QORMessageIterator>(*this);
}
