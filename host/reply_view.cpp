/*
 * Decodes a reply into a ReplyView through one cursor that moves over the message. decodeAnswer
 * enters each answer in turn below the root and passes the cursor to a reader for that kind, which
 * goes further down through inChild and eachChild. The helpers bring the cursor back to the
 * element where they got it, also on failure, and the next search depends on that. Readers report
 * failure by a nonzero result; only decodeAnswer sets the error text.
 */
#include "host/reply_view.h"

#include <memory>

#include "framework/messages/message_tags.h"
#include "framework/security/realm_codec.h"
#include "framework/base/string_util.h"

namespace {

// Runs `read` on the first child `tag` of the cursor's element and comes back up. -1 when
// there is no such child or `read` fails.
template <class Read>
int inChild(QORMessageIterator& it, uint32_t tag, Read read) {
  // A missing child is an error here, unlike in eachChild, so this suits required elements.
  if (it.enterChild(tag) != 0) return -1;
  const int rc = read(it);
  it.up();
  return rc;
}

// Runs `read` on every child `tag` of the cursor's element, in order; stops at a failure.
template <class Read>
int eachChild(QORMessageIterator& it, uint32_t tag, Read read) {
  // No such child counts as success, and `read` is not called.
  if (it.enterFirstChildTagged(tag) != 0) return 0;
  int rc = 0;
  do {
    // `read` has to leave the cursor on its own child, or the step to the next sibling starts from
    // the wrong place. With three children and a failure at the second, the third is not read.
    rc = read(it);
  } while (rc == 0 && it.nextSiblingTagged(tag) == 0);
  it.up();
  return rc;
}

int readName(QORMessageIterator& it, QORAuthName* out) {
  return QORAuthName::Reader::read(it, out);
}

// Goes down two levels, list and member: eachChild climbs back one and the final up() the other.
// Names read before a failure stay in `out`.
int readNames(QORMessageIterator& it, uint32_t listTag, std::vector<QORAuthName>* out) {
  if (it.enterChild(listTag) != 0) return 0;  // an empty list may be left out
  const int rc = eachChild(it, qor_tag::kPrincipalMember, [out](QORMessageIterator& member) {
    QORAuthName name;
    if (readName(member, &name) != 0) return -1;
    out->push_back(name);
    return 0;
  });
  it.up();
  return rc;
}

int readToken(QORMessageIterator& it, QORToken* out) {
  // Filled aside and copied at the end, so a failure leaves *out untouched.
  QORToken token;
  // The SID writer writes no element for an empty SID, as in the token of a failed request.
  if (it.enterChild(qor_tag::kTokenUserSid) == 0) {
    const int rc = QORSID::Reader::read(it, &token.userSid);
    it.up();
    if (rc != 0) return -1;
  }
  if (it.enterChild(qor_tag::kTokenGroupSids) == 0) {
    const int rc = eachChild(it, qor_tag::kTokenGroupSid, [&token](QORMessageIterator& s) {
      QORSID sid;
      if (QORSID::Reader::read(s, &sid) != 0) return -1;
      token.groupSids.insert(sid);
      return 0;
    });
    it.up();
    if (rc != 0) return -1;
  }
  if (inChild(it, qor_tag::kTokenName,
              [&token](QORMessageIterator& n) { return readName(n, &token.name); }) != 0)
    return -1;
  *out = token;
  return 0;
}

// objectSid values are SID bytes; every other value is shown as it is.
std::string attributeValue(const std::string& attribute, const std::string& bytes) {
  // The attribute name is matched without regard to case; bytes that do not parse as a SID are
  // kept as they are.
  if (toLower(attribute) != "objectsid") return bytes;
  QORSID sid;
  if (sid.fromBinary(bytes.data(), bytes.size()) != 0) return bytes;
  return sid.toString();
}

int readAttribute(QORMessageIterator& it, PrincipalView* out) {
  std::string attribute;
  // The element's type carries the name of the attribute.
  if (it.typeName(&attribute) != 0) return -1;
  std::vector<std::string> values;
  const int rc = eachChild(it, qor_tag::kPrincipalAttributeValue, [&](QORMessageIterator& v) {
    std::string bytes;
    if (v.getBytes(&bytes) != 0) return -1;
    values.push_back(attributeValue(attribute, bytes));
    return 0;
  });
  if (rc != 0) return -1;
  out->attributes.emplace_back(attribute, std::move(values));
  return 0;
}

int readPrincipal(QORMessageIterator& it, PrincipalView* out) {
  if (inChild(it, qor_tag::kPrincipalName,
              [out](QORMessageIterator& n) { return readName(n, &out->name); }) != 0)
    return -1;
  if (readNames(it, qor_tag::kPrincipalMemberOf, &out->memberOf) != 0 ||
      readNames(it, qor_tag::kPrincipalMemberGroups, &out->memberGroups) != 0 ||
      readNames(it, qor_tag::kPrincipalMemberUsers, &out->memberUsers) != 0)
    return -1;
  // Attributes are optional, while a missing name has already failed above.
  if (it.enterChild(qor_tag::kPrincipalAttributes) != 0) return 0;
  const int rc = eachChild(it, qor_tag::kPrincipalAttribute,
                           [out](QORMessageIterator& a) { return readAttribute(a, out); });
  it.up();
  return rc;
}

int readPrincipals(QORMessageIterator& it, uint32_t tag, ReplyView* out) {
  return eachChild(it, tag, [out](QORMessageIterator& p) {
    // Set once an element is found, so a reply without principals leaves the flag alone; a
    // principal that fails to decode still sets it.
    out->principalsAnswered = true;
    PrincipalView principal;
    if (readPrincipal(p, &principal) != 0) return -1;
    out->principals.push_back(std::move(principal));
    return 0;
  });
}

int readRealms(QORMessageIterator& it, ReplyView* out) {
  // Set before looking inside the list, so an empty realm list counts as answered.
  out->realmsAnswered = true;
  return eachChild(it, qor_tag::kRealm, [out](QORMessageIterator& r) {
    boost::shared_ptr<QORRealm> realm;
    if (QORRealmCodecs::parse(r, &realm) != 0 || !realm) return -1;
    out->realms.push_back(realm);
    return 0;
  });
}

}  // namespace

int decodeAnswer(const QORMessage& answer, ReplyView* out, std::string* error) {
  std::unique_ptr<QORMessageIterator> it = answer.createIterator();
  // The const message's cursor moves but never writes.
  int rc = 0;
  if (it->enterChild(qor_tag::kTokenAnswer) == 0) {
    QORToken token;
    // Failures are collected with |=, so a later success cannot hide one (-1 | 0 is -1) and the
    // other answers are still decoded. `out` may therefore be partly filled when -1 is returned.
    rc |= readToken(*it, &token);
    out->token = token;
    it->up();
  }
  if (it->enterChild(qor_tag::kSidAnswer) == 0) {
    QORSID sid;
    rc |= QORSID::Reader::read(*it, &sid);
    out->sid = sid;
    it->up();
  }
  if (it->enterChild(qor_tag::kAuthNameAnswer) == 0) {
    QORAuthName name;
    rc |= readName(*it, &name);
    out->name = name;
    it->up();
  }
  int64_t type = 0;
  // A type that cannot be read is no error: out->type keeps its value.
  if (it->readInt(qor_tag::kAuthNameTypeAnswer, &type) == 0) out->type = type;
  // Principals stand directly below the root, with no list around them; users come before groups
  // in out->principals.
  rc |= readPrincipals(*it, qor_tag::kUserAnswer, out);
  rc |= readPrincipals(*it, qor_tag::kGroupAnswer, out);
  if (it->enterChild(qor_tag::kRealmList) == 0) {
    rc |= readRealms(*it, out);
    it->up();
  }
  if (it->enterChild(qor_tag::kRealmId) == 0) {
    QORGUID id;
    rc |= QORGUID::Reader::read(*it, &id);
    out->realmId = id;
    it->up();
  }
  if (rc != 0) {
    *error = "the reply does not have the expected layout";
    return -1;
  }
  return 0;
}

std::string realmText(const QORGUID& id) {
  // Compares ids, not text, so a well-known realm needs no formatting.
  if (id == QORRealm::systemRealmID) return "system";
  if (id == QORRealm::sqlRealmID) return "sql";
  if (id == QORRealm::autoRealmID) return "auto";
  return id.toString();
}
