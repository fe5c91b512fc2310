// Principal records: set orders and the message writer.
#include "framework/security/security_principal.h"

#include <cstddef>

#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"

namespace {

// name, memberOf, memberGroups, memberUsers, attributes
constexpr size_t kPrincipalFields = 5;

// Empty pointers sort first, so a set holding one stays well ordered instead of crashing.
template <class T, class Key>
bool lessByKey(const boost::shared_ptr<T>& a, const boost::shared_ptr<T>& b, Key key) {
  // With a empty and b set the answer is true; with both empty, or only b empty, it is false. Two
  // empty pointers thus compare equal, and a set keeps at most one.
  if (!a || !b) return !a && b;
  return key(*a) < key(*b);
}

// An empty set still gets its list element, just without members. The closing up() runs even after
// a failed write, so the next list becomes a sibling rather than a nested child.
[[nodiscard]] int writeNameList(QORMessageIterator& it, uint32_t tag, const QORAuthNameSet& names) {
  it.addChild(tag);
  it.reserveChildren(names.size());
  int rc = 0;
  for (const QORAuthName& name : names) {
    rc |= QORAuthName::Writer::write(it, qor_tag::kPrincipalMember, name);
  }
  it.up();
  return rc;
}

[[nodiscard]] int writeAttributes(QORMessageIterator& it, const QORAttributeSet& attributes) {
  it.addChild(qor_tag::kPrincipalAttributes);
  it.reserveChildren(attributes.size());
  int rc = 0;
  for (const auto& attribute : attributes) {
    // The order admits an empty pointer into the set, so it must be skipped before the name is
    // read. The reserved count may then be one too high.
    if (!attribute) continue;
    it.addChild(qor_tag::kPrincipalAttribute);
    // The attribute's name travels as the type name of its element. Its operation is not written.
    it.setTypeName(attribute->getName());
    it.reserveChildren(attribute->get().size());
    for (const std::string& value : attribute->get()) {
      rc |= it.writeBytes(qor_tag::kPrincipalAttributeValue, value);
    }
    it.up();
  }
  it.up();
  return rc;
}

}  // namespace

// Values and operation play no part, so inserting a second attribute of the same name leaves the
// set unchanged.
bool QORLessNamedOpStrListPropertyPtr::operator()(
    const boost::shared_ptr<QORNamedOpStrListProperty>& a,
    const boost::shared_ptr<QORNamedOpStrListProperty>& b) const {
  return lessByKey(a, b, [](const QORNamedOpStrListProperty& p) -> const std::string& {
    return p.getName();
  });
}

// The name is the sort key, so it must not change while the record is in such a set.
bool QORLessSecurityPrincipalPtr::operator()(const boost::shared_ptr<QORSecurityPrincipal>& a,
                                             const boost::shared_ptr<QORSecurityPrincipal>& b) const {
  return lessByKey(a, b, [](const QORSecurityPrincipal& p) -> const QORAuthName& { return p.name; });
}

int QORSecurityPrincipal::Writer::write(QORMessageIterator& it, uint32_t tag,
                                        const QORSecurityPrincipal& value) {
  it.addChild(tag);
  it.reserveChildren(kPrincipalFields);
  // As in the helpers, a failure does not stop the later fields, and the child stays in the
  // message even when -1 is returned.
  int rc = QORAuthName::Writer::write(it, qor_tag::kPrincipalName, value.name);
  rc |= writeNameList(it, qor_tag::kPrincipalMemberOf, value.memberOf);
  rc |= writeNameList(it, qor_tag::kPrincipalMemberGroups, value.memberGroups);
  rc |= writeNameList(it, qor_tag::kPrincipalMemberUsers, value.memberUsers);
  rc |= writeAttributes(it, value.attributes);
  it.up();
  return rc == 0 ? 0 : -1;
}
