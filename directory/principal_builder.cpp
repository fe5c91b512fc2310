#include "directory/principal_builder.h"

#include <boost/make_shared.hpp>

#include "directory/search_filter.h"
#include "framework/base/string_util.h"

namespace {

// Attributes that the engine names itself, by their lower-case names and their spelling.
struct EngineAttribute {
  const char* key;
  const char* spelling;
};
const EngineAttribute kEngineAttributes[] = {
    {"objectsid", "objectSid"},     {"name", "name"},
    {"objectclass", "objectClass"}, {"cn", "cn"},
    {"description", "description"}, {"displayname", "displayName"},
};

bool isEngineAttribute(const std::string& key) {
  for (const EngineAttribute& a : kEngineAttributes) {
    if (key == a.key) return true;
  }
  return false;
}

bool isMembershipAttribute(const std::string& key) {
  return key == "member" || key == "uniquemember" || key == "memberuid" || key == "memberof";
}

void add(QORSecurityPrincipal& principal, const std::string& name,
         std::vector<std::string> values) {
  if (values.empty()) return;
  auto property = boost::make_shared<QORNamedOpStrListProperty>(name);
  property->set(std::move(values));
  principal.attributes.insert(property);
}

}  // namespace

AttributeSelection::AttributeSelection(const QORAttributeList* attributes) {
  if (attributes == nullptr) return;
  all_ = attributes->empty();
  for (const std::string& a : *attributes) named_.insert(toLower(a));
}

std::vector<std::string> AttributeSelection::directoryAttributes() const {
  std::vector<std::string> attributes;
  if (all_) return attributes;
  for (const std::string& name : named_) {
    if (isSecretAttribute(name) || !isAttributeName(name)) continue;
    if (name == "objectsid" || name == "objectclass" || name == "name") continue;
    attributes.push_back(name);
  }
  return attributes;
}

boost::shared_ptr<QORSecurityPrincipal> principalOf(const DirectoryEntry& entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection) {
  auto principal = boost::make_shared<QORSecurityPrincipal>();
  principal->name = name;
  if (selection.wants("objectsid") && sid) add(*principal, "objectSid", {sid->toBinary()});
  if (selection.wants("name")) add(*principal, "name", {name.name.get()});
  if (selection.wants("objectclass")) add(*principal, "objectClass", {group ? "group" : "user"});
  for (const char* key : {"cn", "description", "displayname"}) {
    if (!selection.wants(key)) continue;
    for (const EngineAttribute& a : kEngineAttributes) {
      if (a.key == std::string(key)) add(*principal, a.spelling, entry.values(key));
    }
  }
  for (const auto& attribute : entry.attributes) {
    const std::string& key = attribute.first;
    if (isEngineAttribute(key) || isSecretAttribute(key) || !selection.wants(key)) continue;
    // Members are the principal's membership sets; asked for by name, they are shown as well.
    if (selection.all() && isMembershipAttribute(key)) continue;
    auto spelled = entry.spellings.find(key);
    add(*principal, spelled != entry.spellings.end() ? spelled->second : key, attribute.second);
  }
  return principal;
}
