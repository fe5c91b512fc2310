#include "directory/principal_builder.h"

#include <string_view>

#include <boost/make_shared.hpp>

#include "directory/search_filter.h"
#include "framework/base/string_util.h"

namespace {

// Attributes that the engine names itself, by their lower-case names and their spelling.
// `fromEntry`: shown as the entry holds it; the others the engine makes itself.
struct EngineAttribute {
  std::string_view key;  // asked of every attribute of every entry: lengths compare first
  const char* spelling;
  bool fromEntry;
};
const EngineAttribute kEngineAttributes[] = {
    {"objectsid", "objectSid", false},     {"name", "name", false},
    {"objectclass", "objectClass", false}, {"cn", "cn", true},
    {"description", "description", true}, {"displayname", "displayName", true},
};

bool isEngineAttribute(const std::string& key) {
  for (const EngineAttribute& a : kEngineAttributes) {
    if (key == a.key) return true;
  }
  return false;
}

bool isMembershipAttribute(std::string_view key) {
  using namespace std::string_view_literals;
  return key == "member"sv || key == "uniquemember"sv || key == "memberuid"sv ||
         key == "memberof"sv;
}

using Attribute = boost::shared_ptr<QORNamedOpStrListProperty>;

void add(std::vector<Attribute>* attributes, std::string name, std::vector<std::string> values) {
  if (values.empty()) return;
  auto property = boost::make_shared<QORNamedOpStrListProperty>(std::move(name));
  property->set(std::move(values));
  attributes->push_back(std::move(property));
}

// The values of an attribute, taken out of the entry.
std::vector<std::string> take(DirectoryEntry& entry, std::string_view key) {
  auto found = entry.attributes.find(std::string(key));
  return found == entry.attributes.end() ? std::vector<std::string>() : std::move(found->second);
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

// The attributes are gathered first and put in the principal's set at once, in its order.
boost::shared_ptr<QORSecurityPrincipal> principalOf(DirectoryEntry entry, bool group,
                                                    const QORAuthName& name,
                                                    const std::optional<QORSID>& sid,
                                                    const AttributeSelection& selection) {
  auto principal = boost::make_shared<QORSecurityPrincipal>();
  principal->name = name;
  std::vector<Attribute> attributes;
  attributes.reserve(entry.attributes.size() + 3);
  if (selection.wants("objectsid") && sid) add(&attributes, "objectSid", {sid->toBinary()});
  if (selection.wants("name")) add(&attributes, "name", {name.name.get()});
  if (selection.wants("objectclass")) add(&attributes, "objectClass", {group ? "group" : "user"});
  for (const EngineAttribute& a : kEngineAttributes) {
    if (a.fromEntry && (selection.all() || selection.wants(std::string(a.key)))) {
      add(&attributes, a.spelling, take(entry, a.key));
    }
  }
  for (auto& attribute : entry.attributes) {
    const std::string& key = attribute.first;
    if (isEngineAttribute(key) || isSecretAttribute(key) || !selection.wants(key)) continue;
    // Members are the principal's membership sets; asked for by name, they are shown as well.
    if (selection.all() && isMembershipAttribute(key)) continue;
    auto spelled = entry.spellings.find(key);
    add(&attributes, spelled != entry.spellings.end() ? spelled->second : key,
        std::move(attribute.second));
  }
  principal->attributes.insert(attributes.begin(), attributes.end());
  return principal;
}
