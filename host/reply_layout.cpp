/*
 * Checks a whole reply against the expected element layout and gives the printers access to its
 * parts. checkAnswer is meant to run first: it walks the elements below the root, hands each known
 * one to the check for its tag and, on the way, parses the realms into the reply. After that
 * answerElement and nameParts return pointers and views into the message, which has to outlive
 * them. attributeText and realmText turn single values into what people read.
 */
#include "host/reply_layout.h"

#include "host/faillock_answer.h"

#include <cctype>
#include <memory>

#include "framework/base/string_util.h"
#include "framework/messages/message_tags.h"
#include "framework/security/guid.h"
#include "framework/security/realm_codec.h"
#include "framework/security/sid.h"

namespace {

constexpr std::string_view kStringType = "string";
constexpr std::string_view kGuidType = "guid";
constexpr std::string_view kSidType = "sid";
constexpr std::string_view kBytesType = "bytes";

// A typed value is a leaf: an element with children fails even when its type matches.
bool typed(const QORMessageNode* node, std::string_view type) {
  return node != nullptr && node->type() == type && node->firstChild() == nullptr;
}

// The checks of one answer. Names repeat their realm's id, which the message keeps once: a
// text that was found valid is not parsed again.
class LayoutCheck {
 public:
  bool guid(const QORMessageNode* node) {
    if (!typed(node, kGuidType)) return false;
    const std::string_view text = node->value();
    // Compares addresses, not characters, so a repeat costs no parse; equal text stored elsewhere
    // is just parsed again. This relies on the message staying unchanged during the check.
    if (text.data() == lastGuid_.data() && text.size() == lastGuid_.size()) return true;
    QORGUIDBase id;
    if (QORGUIDBase::fromString(text, &id) != 0) return false;
    lastGuid_ = text;
    return true;
  }

  static bool sid(const QORMessageNode* node) {
    QORSID sid;
    return typed(node, kSidType) && QORSID::fromString(std::string(node->value()), &sid) == 0;
  }

  // Only the realm id is required; a name without text or domain passes.
  bool name(const QORMessageNode* node) {
    if (node == nullptr) return false;
    for (const QORMessageNode* c = node->firstChild(); c != nullptr; c = c->nextSibling()) {
      // Reads as three cases: text or domain must be a string, the realm id must parse as a GUID,
      // and a child with another tag passes.
      const bool fits = c->tag() == qor_tag::kNameText || c->tag() == qor_tag::kNameDomain
                            ? typed(c, kStringType)
                            : c->tag() != qor_tag::kNameRealmId || guid(c);
      if (!fits) return false;
    }
    return node->child(qor_tag::kNameRealmId) != nullptr;
  }

  // Every element `tag` of `list` passes `check`; a missing list is an empty one.
  template <class Check>
  static bool each(const QORMessageNode* list, uint32_t tag, Check check) {
    if (list == nullptr) return true;
    for (const QORMessageNode* c = list->firstChild(); c != nullptr; c = c->nextSibling()) {
      // Elements with another tag are ignored, not refused.
      if (c->tag() == tag && !check(c)) return false;
    }
    return true;
  }

  bool names(const QORMessageNode* list) {
    return each(list, qor_tag::kPrincipalMember, [this](const QORMessageNode* n) { return name(n); });
  }

  // The user SID and the group list may be absent, the name may not: name() refuses null.
  bool token(const QORMessageNode* token) {
    const QORMessageNode* user = token->child(qor_tag::kTokenUserSid);
    return (user == nullptr || sid(user)) &&
           each(token->child(qor_tag::kTokenGroupSids), qor_tag::kTokenGroupSid, sid) &&
           name(token->child(qor_tag::kTokenName));
  }

  static bool attribute(const QORMessageNode* attribute) {
    return each(attribute, qor_tag::kPrincipalAttributeValue,
                [](const QORMessageNode* v) { return typed(v, kBytesType); });
  }

  bool principal(const QORMessageNode* p) {
    return name(p->child(qor_tag::kPrincipalName)) &&
           names(p->child(qor_tag::kPrincipalMemberOf)) &&
           names(p->child(qor_tag::kPrincipalMemberGroups)) &&
           names(p->child(qor_tag::kPrincipalMemberUsers)) &&
           each(p->child(qor_tag::kPrincipalAttributes), qor_tag::kPrincipalAttribute, attribute);
  }

 private:
  std::string_view lastGuid_;
};

bool readRealms(const QORMessageNode* list, QORRealmList* out) {
  if (list == nullptr) return true;
  for (const QORMessageNode* c = list->firstChild(); c != nullptr; c = c->nextSibling()) {
    if (c->tag() != qor_tag::kRealm) continue;
    // The codecs read through a cursor; they never write through it.
    QORMessageIterator at(const_cast<QORMessageNode&>(*c));
    boost::shared_ptr<QORRealm> realm;
    // A parse that succeeds but yields no realm also counts as a failure. Realms read before it
    // stay in `out`.
    if (QORRealmCodecs::parse(at, &realm) != 0 || !realm) return false;
    out->push_back(realm);
  }
  return true;
}

}  // namespace

NameParts nameParts(const QORMessageNode& name) {
  NameParts parts;
  for (const QORMessageNode* c = name.firstChild(); c != nullptr; c = c->nextSibling()) {
    // If a tag occurs twice, the last one wins.
    if (c->tag() == qor_tag::kNameText) parts.name = c->value();
    else if (c->tag() == qor_tag::kNameDomain) parts.domain = c->value();
    else if (c->tag() == qor_tag::kNameRealmId) parts.realmId = c->value();
  }
  return parts;
}

const QORMessageNode* answerElement(const ReplyToPrint& reply, uint32_t tag) {
  return reply.answer == nullptr ? nullptr : reply.answer->root().child(tag);
}

int checkAnswer(ReplyToPrint* reply, std::string* error) {
  // Without a reply there is nothing to check, which counts as valid; `realms` stays as it was.
  if (reply->answer == nullptr) return 0;
  const QORMessageNode& root = reply->answer->root();
  LayoutCheck check;
  bool valid = true;
  for (const QORMessageNode* c = root.firstChild(); c != nullptr && valid; c = c->nextSibling()) {
    switch (c->tag()) {
      case qor_tag::kTokenAnswer:
        valid = check.token(c);
        break;
      case qor_tag::kSidAnswer:
        valid = check.sid(c);
        break;
      case qor_tag::kAuthNameAnswer:
        valid = check.name(c);
        break;
      case qor_tag::kAuthNameTypeAnswer:
        valid = typed(c, "int");
        break;
      case qor_tag::kUserAnswer:
      case qor_tag::kGroupAnswer:
        valid = check.principal(c);
        break;
      case qor_tag::kRealmList:
        // Appends to reply->realms, so a second check of the same reply would list each realm
        // twice.
        valid = readRealms(c, &reply->realms);
        break;
      case qor_tag::kRealmId:
        valid = check.guid(c);
        break;
      case qor_tag::kFaillockAnswer: {
        // Parsed only to learn whether it can be; the rows are dropped.
        std::vector<FaillockRow> rows;
        valid = readFaillockAnswer(*c, &rows);
        break;
      }
      case qor_tag::kFaillockCleared:
        valid = typed(c, "int");
        break;
      // Unknown tags do not make a reply invalid.
      default:
        break;
    }
  }
  if (valid) return 0;
  *error = "the reply does not have the expected layout";
  return -1;
}

std::string_view attributeText(std::string_view attribute, std::string_view value,
                               std::string* scratch) {
  // Asked of every value shown: compared in place, without a lowered copy.
  static constexpr std::string_view kSid = "objectsid";
  // Length first: "objectSid" has 9 characters, so "mail" is turned away before any letter is
  // compared.
  if (attribute.size() != kSid.size()) return value;
  for (size_t i = 0; i < kSid.size(); ++i) {
    // The cast matters: tolower is undefined for negative values other than EOF.
    if (std::tolower(static_cast<unsigned char>(attribute[i])) != kSid[i]) return value;
  }
  QORSID sid;
  // Bytes that do not parse as a SID are shown unchanged. Otherwise the result points into
  // *scratch and lasts until that string changes.
  if (sid.fromBinary(value.data(), value.size()) != 0) return value;
  *scratch = sid.toString();
  return *scratch;
}

std::string realmText(std::string_view id) {
  // Built on the first call and kept. The match is on exact text, so an id spelled differently
  // from toString() comes back as it was given.
  static const std::string kSystem = QORRealm::systemRealmID.toString();
  static const std::string kSql = QORRealm::sqlRealmID.toString();
  static const std::string kAuto = QORRealm::autoRealmID.toString();
  if (id == kSystem) return "system";
  if (id == kSql) return "sql";
  if (id == kAuto) return "auto";
  return std::string(id);
}
