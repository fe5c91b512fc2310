/*
 * Fills one reusable view of a principal from either of two sources, a message element or a
 * listing record, without copying their strings. Both read() forms empty the view first and then
 * append, so a reference returned earlier shows the new principal after the next call. Realm ids
 * of records have to be formatted, and the reader keeps those texts in a map for its whole life;
 * an element's realm id is already text and is pointed to directly.
 */
#include "host/principal_view.h"

#include "framework/messages/message_tags.h"

namespace {

void readNames(const QORMessageNode* list, std::vector<NameParts>* out) {
  for (const QORMessageNode* c = list ? list->firstChild() : nullptr; c; c = c->nextSibling()) {
    if (c->tag() == qor_tag::kPrincipalMember) out->push_back(nameParts(*c));
  }
}

std::string_view textOf(const QOROptionalProperty<std::string>& part) {
  return part.isPresent() ? std::string_view(part.get()) : std::string_view();
}

}  // namespace

// Clearing keeps the vectors' capacity. The realm texts stay, because names handed out by
// partsOf() may still point at them.
void PrincipalViewReader::clear() {
  view_.name = NameParts();
  view_.memberOf.clear();
  view_.memberGroups.clear();
  view_.memberUsers.clear();
  view_.attributes.clear();
  view_.values.clear();
}

const PrincipalView& PrincipalViewReader::read(const QORMessageNode& element) {
  clear();
  if (const QORMessageNode* name = element.child(qor_tag::kPrincipalName)) {
    view_.name = nameParts(*name);
  }
  readNames(element.child(qor_tag::kPrincipalMemberOf), &view_.memberOf);
  readNames(element.child(qor_tag::kPrincipalMemberGroups), &view_.memberGroups);
  readNames(element.child(qor_tag::kPrincipalMemberUsers), &view_.memberUsers);
  const QORMessageNode* attributes = element.child(qor_tag::kPrincipalAttributes);
  for (const QORMessageNode* a = attributes ? attributes->firstChild() : nullptr; a;
       a = a->nextSibling()) {
    if (a->tag() != qor_tag::kPrincipalAttribute) continue;
    // firstValue is an index, as `values` may move while it grows. Two values and then three give
    // {0, 2} and {2, 3}.
    PrincipalView::Attribute attribute{a->type(), view_.values.size(), 0};
    for (const QORMessageNode* v = a->firstChild(); v; v = v->nextSibling()) {
      if (v->tag() == qor_tag::kPrincipalAttributeValue) view_.values.push_back(v->value());
    }
    attribute.valueCount = view_.values.size() - attribute.firstValue;
    view_.attributes.push_back(attribute);
  }
  return view_;
}

const PrincipalView& PrincipalViewReader::read(const QORSecurityPrincipal& record) {
  clear();
  view_.name = partsOf(record.name);
  for (const QORAuthName& name : record.memberOf) view_.memberOf.push_back(partsOf(name));
  for (const QORAuthName& name : record.memberGroups) view_.memberGroups.push_back(partsOf(name));
  for (const QORAuthName& name : record.memberUsers) view_.memberUsers.push_back(partsOf(name));
  for (const auto& attribute : record.attributes) {
    if (!attribute) continue;
    const QORNamedOpStrListProperty::Values& values = attribute->get();
    view_.attributes.push_back({attribute->getName(), view_.values.size(), values.size()});
    view_.values.insert(view_.values.end(), values.begin(), values.end());
  }
  return view_;
}

NameParts PrincipalViewReader::partsOf(const QORAuthName& name) {
  return NameParts{textOf(name.name), textOf(name.domain), realmIdText(name.realmId)};
}

std::string_view PrincipalViewReader::realmIdText(const QORGUID& id) {
  // A run of names from one realm costs at most one map lookup; the rest compare with lastRealm_.
  // Map nodes do not move on insertion, so that pointer and the views of the texts stay good.
  if (lastRealm_ == nullptr || lastRealm_->first != id) {
    auto found = realmTexts_.find(id);
    if (found == realmTexts_.end()) {
      char text[QORGUIDBase::kTextSize];
      id.formatText(text);
      found = realmTexts_.emplace(id, std::string(text, sizeof text)).first;
    }
    lastRealm_ = &*found;
  }
  return lastRealm_->second;
}
