// The XML files of message trees. Loading builds the whole tree aside and hands it over only
// when every element has been checked, so a refused file leaves nothing behind. A file of its
// own, so that a program that only builds and reads messages (qorauth as the service's client)
// links no XML parser.
#include "framework/messages/message.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <pugixml.hpp>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/files/file_read.h"
#include "framework/messages/message_store.h"

namespace {

// Saving and loading share these names, so changing one makes files saved before unreadable.
constexpr const char* kRootName = "qor-message";
constexpr const char* kElementName = "e";
constexpr const char* kTagAttribute = "tag";
constexpr const char* kTypeAttribute = "type";
// An element with exactly this type name is raw bytes in memory and hex digits in the file;
// checkSavable, saveChildren and loadElement each test for it.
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
  // The loop variable is unsigned so that bytes from 0x80 up give a table index of 0 to 15: 0xe9
  // becomes "e9". A signed char would shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

// Accepts both cases, though toHex writes lower case. The failure value has to be negative, as
// fromHex tests for below zero and 0 to 15 are real digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return qor_result::kFailed;
}

// Two digits make one byte, so "4a6F" gives 0x4a 0x6f and an odd length is refused. Empty text is
// a valid empty value. `out` is assigned last and keeps its old content on failure.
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
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
    // "4294967295" passes and "4294967296" is refused at its last digit; leading zeros are
    // accepted, so "007" is 7.
    if (value > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// --- loading ---

class Loader {
 public:
  explicit Loader(QORMessageStore& store) : store_(store) {}

  // Fills `into` with the children of `from`; false with the error message set.
  bool loadChildren(const pugi::xml_node& from, QORMessageNode* into, int depth) {
    // The root comes in at depth 0 and each element one deeper than its parent, so elements 256
    // levels below the root load and one at level 257 is refused, even without children.
    if (depth > kMaxDepth) return fail("Message is nested too deeply");
    QORMessageIterator at(*into);
    for (pugi::xml_node child = from.first_child(); child; child = child.next_sibling()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        if (at.isRoot()) return fail("Message root holds text");
        // Text may arrive in several pieces, as when CDATA stands beside plain text:
        // ab<![CDATA[cd]]> is two nodes and gives the value "abcd". Hence appending rather than
        // setting.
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
    // Can be judged only after the loop, because text may stand before, between or after the child
    // elements. Indentation does not count here: the parse flags drop blank text that has
    // siblings.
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

  // Adds one element under `parent` and fills it through loadChildren, which calls back here for
  // each nested element. A failure at any level stops the whole load, with the error message set
  // where it was found.
  bool loadElement(const pugi::xml_node& element, QORMessageNode* parent, int depth) {
    uint32_t tag = 0;
    // Borrows the attribute's text from the parsed document, which loadFromXml keeps alive for the
    // whole load. Stays empty when the element has no type attribute.
    std::string_view type;
    if (!readAttributes(element, &tag, &type)) return false;
    QORMessageIterator it(*parent);
    it.addChild(tag);
    it.setTypeName(type);
    QORMessageNode* node = &it.node();
    if (!loadChildren(element, node, depth)) return false;
    // Decoding has to wait until loadChildren has joined all text pieces, since a piece may end in
    // the middle of a digit pair. The decoded bytes then replace the hex text as the node's value.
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
      // A second tag or type attribute fails the haveTag or haveType test and falls through to the
      // last branch, which refuses repeated and unknown attributes alike.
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
    // An empty value gets no text node; on loading, an element without text has an empty value
    // again.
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
  // A node without a parent is the root, which may hold no value even when it has no children,
  // because the loader refuses text directly inside the root element.
  if (!node.value().empty() && (node.firstChild() != nullptr || node.parent() == nullptr)) {
    setErrorMessage("Message element %u has both a value and child elements", node.tag());
    return false;
  }
  for (const QORMessageNode* child = node.firstChild(); child; child = child->nextSibling()) {
    if (!checkSavable(*child)) return false;
  }
  return true;
}
}  // namespace

// Converts without checkSavable, so the result may be text that loadFromXml refuses; toFileText is
// the checked way.
std::string QORMessage::toXml() const {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("UTF-8");
  saveChildren(*root_, doc.append_child(kRootName));
  std::ostringstream out;
  // The declaration node added above is written as it stands; the flag only stops pugixml from
  // adding a default one. Indenting leaves values alone, since pugixml puts no blanks around an
  // element's text, and the loader drops the indentation between elements.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

int QORMessage::toFileText(std::string* out) const {
  if (out == nullptr) return invalidArgument();
  // The check comes before the assignment, so a refused message leaves `out` unchanged.
  if (!checkSavable(*root_)) return qor_result::kFailed;
  *out = toXml();
  return qor_result::kOk;
}

int QORMessage::saveToFile(const std::string& path) const {
  std::string xml;
  // The text is complete before the file is opened, as opening truncates it: a message that cannot
  // be saved leaves an existing file as it was.
  if (toFileText(&xml) != 0) return qor_result::kFailed;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    setErrorMessage("Couldn't write message file %s: %s", path.c_str(), std::strerror(errno));
    return qor_result::kFailed;
  }
  file.write(xml.data(), static_cast<std::streamsize>(xml.size()));
  // Closing flushes what is still buffered, so an error such as a full disk may show only now. The
  // stream is therefore tested after the close, not after the write.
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
    // Copied first, because setErrorMessage replaces the message that this text comes from.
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
  // Markup without any element, such as a lone XML declaration, gets the same answer as a blank
  // file instead of a syntax error.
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
  // pugixml accepts more than one top-level element, so a second one has to be caught here. The
  // scan runs to the end before any message element is built.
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
  // The loader fills this message's own store and root. If it fails, the unique_ptr frees the
  // partial tree and `out` still holds what the caller had in it.
  auto message = std::make_unique<QORMessage>();
  Loader loader(*message->store_);
  if (!loader.loadChildren(rootElement, message->root_, 0)) return qor_result::kFailed;
  *out = std::move(message);
  return qor_result::kOk;
}
