// Message trees and their XML files. Loading builds the whole tree aside and hands it over only
// when every element has been checked, so a refused file leaves nothing behind.
#include "framework/messages/message.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <pugixml.hpp>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

constexpr const char* kRootName = "qor-message";
constexpr const char* kElementName = "e";
constexpr const char* kTagAttribute = "tag";
constexpr const char* kTypeAttribute = "type";
constexpr const char* kIntType = "int";
constexpr const char* kStringType = "string";
constexpr const char* kBytesType = "bytes";

// Deeper files are refused: the tree is freed recursively, and no configuration nests anywhere
// near this.
constexpr int kMaxDepth = 256;

// Keep whitespace-only values (a value that is all blanks is still a value), but not the
// indentation between elements; no line-end or attribute rewriting, so values come back
// byte for byte.
constexpr unsigned kParseFlags =
    pugi::parse_cdata | pugi::parse_escapes | pugi::parse_ws_pcdata_single;

std::string toHex(const std::string& bytes) {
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

[[nodiscard]] bool fromHex(const std::string& text, std::string* out) {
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

bool parseInt64(const std::string& text, int64_t* out) {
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
  // Fills `into` with the children of `from`; false with the error message set.
  bool loadChildren(const pugi::xml_node& from, QORMessageNode* into, int depth) {
    if (depth > kMaxDepth) return fail("Message is nested too deeply");
    for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (into->parent == nullptr) return fail("Message root holds text");
        into->value += child.value();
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
    if (!into->children.empty() && !into->value.empty()) {
      setErrorMessage("Message element %u has both a value and child elements", into->tag);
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
    auto node = std::make_unique<QORMessageNode>();
    node->parent = parent;
    if (!readAttributes(element, node.get())) return false;
    if (!loadChildren(element, node.get(), depth)) return false;
    if (node->type == kBytesType) {
      std::string raw;
      if (!fromHex(node->value, &raw)) {
        setErrorMessage("Message element %u has a malformed bytes value", node->tag);
        return false;
      }
      node->value = std::move(raw);
    }
    parent->children.push_back(std::move(node));
    return true;
  }

  static bool readAttributes(const pugi::xml_node& element, QORMessageNode* node) {
    bool haveTag = false;
    bool haveType = false;
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
      if (std::strcmp(a.name(), kTagAttribute) == 0 && !haveTag) {
        if (!parseTag(a.value(), &node->tag)) {
          setErrorMessage("Message element has an invalid tag \"%.32s\"", a.value());
          return false;
        }
        haveTag = true;
      } else if (std::strcmp(a.name(), kTypeAttribute) == 0 && !haveType) {
        node->type = a.value();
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
};

// --- saving ---

void saveChildren(const QORMessageNode& from, pugi::xml_node into) {
  for (const auto& child : from.children) {
    pugi::xml_node e = into.append_child(kElementName);
    e.append_attribute(kTagAttribute).set_value(static_cast<unsigned long long>(child->tag));
    if (!child->type.empty()) e.append_attribute(kTypeAttribute).set_value(child->type.c_str());
    const std::string text = child->type == kBytesType ? toHex(child->value) : child->value;
    if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(text.c_str());
    saveChildren(*child, e);
  }
}

// What a file cannot carry back: a NUL inside a text value (XML has no way to write it) and a
// value beside children (the loader refuses such elements).
bool checkSavable(const QORMessageNode& node) {
  if (node.type != kBytesType && node.value.find('\0') != std::string::npos) {
    setErrorMessage("Message element %u holds a NUL character outside a bytes value", node.tag);
    return false;
  }
  if (!node.value.empty() && (!node.children.empty() || node.parent == nullptr)) {
    setErrorMessage("Message element %u has both a value and child elements", node.tag);
    return false;
  }
  for (const auto& child : node.children) {
    if (!checkSavable(*child)) return false;
  }
  return true;
}

}  // namespace

// --- QORMessageNode ---

std::unique_ptr<QORMessageNode> QORMessageNode::clone(QORMessageNode* newParent) const {
  auto copy = std::make_unique<QORMessageNode>();
  copy->tag = tag;
  copy->type = type;
  copy->value = value;
  copy->parent = newParent;
  copy->children.reserve(children.size());
  for (const auto& child : children) copy->children.push_back(child->clone(copy.get()));
  return copy;
}

// --- QORMessage ---

QORMessage::QORMessage() : root_(std::make_unique<QORMessageNode>()) {}

QORMessage::~QORMessage() = default;

std::unique_ptr<QORMessage> QORMessage::duplicate(int /*flag*/) const {
  auto copy = std::make_unique<QORMessage>();
  copy->root_ = root_->clone(nullptr);
  return copy;
}

std::unique_ptr<QORMessageIterator> QORMessage::createIterator() {
  return std::make_unique<QORMessageIterator>(*root_);
}

std::unique_ptr<QORMessageIterator> QORMessage::createIterator() const {
  // A cursor can write; on a const message the caller promises only to read through it.
  return std::make_unique<QORMessageIterator>(const_cast<QORMessageNode&>(*root_));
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

int QORMessage::saveToFile(const std::string& path) const {
  if (!checkSavable(*root_)) return qor_result::kFailed;
  const std::string xml = toXml();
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
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    setErrorMessage("Couldn't read message file %s: %s", path.c_str(), std::strerror(errno));
    return qor_result::kFailed;
  }
  const std::string xml((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    setErrorMessage("Couldn't read message file %s", path.c_str());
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
  Loader loader;
  if (!loader.loadChildren(rootElement, message->root_.get(), 0)) return qor_result::kFailed;
  *out = std::move(message);
  return qor_result::kOk;
}

// --- QORMessageIterator ---

size_t QORMessageIterator::siblingIndex() const {
  const auto& siblings = current_->parent->children;
  if (indexHint_ < siblings.size() && siblings[indexHint_].get() == current_) return indexHint_;
  for (size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == current_) {
      indexHint_ = i;
      return i;
    }
  }
  return siblings.size();  // not reached: a node is always among its parent's children
}

int QORMessageIterator::enterChild(uint32_t tag) {
  const auto& children = current_->children;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i]->tag == tag) {
      current_ = children[i].get();
      indexHint_ = i;
      return qor_result::kOk;
    }
  }
  return qor_result::kFailed;
}

void QORMessageIterator::reserveChildren(size_t count) {
  auto& children = current_->children;
  if (children.capacity() - children.size() < count) children.reserve(children.size() + count);
}

int QORMessageIterator::addChild(uint32_t tag) {
  auto child = std::make_unique<QORMessageNode>();
  child->tag = tag;
  child->parent = current_;
  QORMessageNode* raw = child.get();
  current_->children.push_back(std::move(child));
  indexHint_ = current_->children.size() - 1;
  current_ = raw;
  return qor_result::kOk;
}

int QORMessageIterator::up() {
  if (current_->parent == nullptr) return qor_result::kFailed;
  current_ = current_->parent;
  indexHint_ = 0;
  return qor_result::kOk;
}

int QORMessageIterator::enterFirstChild() {
  if (current_->children.empty()) return qor_result::kFailed;
  current_ = current_->children.front().get();
  indexHint_ = 0;
  return qor_result::kOk;
}

int QORMessageIterator::nextSibling() {
  if (current_->parent == nullptr) return qor_result::kFailed;
  const auto& siblings = current_->parent->children;
  const size_t next = siblingIndex() + 1;
  if (next >= siblings.size()) return qor_result::kFailed;
  current_ = siblings[next].get();
  indexHint_ = next;
  return qor_result::kOk;
}

int QORMessageIterator::enterFirstChildTagged(uint32_t tag) { return enterChild(tag); }

int QORMessageIterator::nextSiblingTagged(uint32_t tag) {
  if (current_->parent == nullptr) return qor_result::kFailed;
  const auto& siblings = current_->parent->children;
  for (size_t i = siblingIndex() + 1; i < siblings.size(); ++i) {
    if (siblings[i]->tag == tag) {
      current_ = siblings[i].get();
      indexHint_ = i;
      return qor_result::kOk;
    }
  }
  return qor_result::kFailed;
}

int QORMessageIterator::removeCurrent() {
  QORMessageNode* parent = current_->parent;
  if (parent == nullptr) return qor_result::kFailed;
  const size_t index = siblingIndex();
  if (index >= parent->children.size()) return qor_result::kFailed;
  parent->children.erase(parent->children.begin() + static_cast<std::ptrdiff_t>(index));
  current_ = parent;
  indexHint_ = 0;
  return qor_result::kOk;
}

int QORMessageIterator::typeName(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  *out = current_->type;
  return qor_result::kOk;
}

void QORMessageIterator::setTypeName(const std::string& type) { current_->type = type; }

// The typed setters assign the type name in place: a temporary string per element adds up in
// answers of many thousand elements.
void QORMessageIterator::setInt(int64_t value) {
  current_->type.assign(kIntType);
  current_->value = std::to_string(value);
}

int QORMessageIterator::getInt(int64_t* out) const {
  if (out == nullptr) return invalidArgument();
  int64_t value = 0;
  if (current_->type != kIntType || !parseInt64(current_->value, &value))
    return qor_result::kFailed;
  *out = value;
  return qor_result::kOk;
}

void QORMessageIterator::setString(const std::string& value) {
  current_->type.assign(kStringType);
  current_->value = value;
}

int QORMessageIterator::getString(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  if (current_->type != kStringType) return qor_result::kFailed;
  *out = current_->value;
  return qor_result::kOk;
}

void QORMessageIterator::setBytes(const std::string& value) {
  current_->type.assign(kBytesType);
  current_->value = value;
}

int QORMessageIterator::getBytes(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  if (current_->type != kBytesType) return qor_result::kFailed;
  *out = current_->value;
  return qor_result::kOk;
}

void QORMessageIterator::setValue(const std::string& type, const std::string& text) {
  current_->type = type;
  current_->value = text;
}

void QORMessageIterator::setValue(const std::string& type, std::string&& text) {
  current_->type = type;
  current_->value = std::move(text);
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
  auto copy = std::make_unique<QORMessageIterator>(*current_);
  copy->indexHint_ = indexHint_;
  return copy;
}
