#include "directory/schema_map.h"

#include <cctype>
#include <algorithm>
#include <string_view>

#include "directory/entry_view.h"
#include "directory/search_filter.h"
#include "framework/base/string_util.h"

namespace {

const char kActiveDirectoryCapability[] = "1.2.840.113556.1.4.800";

// One row per profile: profile, name, user classes, group classes, classes that are no users,
// user name, group name, member DN attributes, member name attribute, class-bound member
// attributes, primary group by RID, containers of new users and groups, POSIX ids for new
// principals.
// clang-format off
const SchemaMap kRfc2307{
    SchemaProfile::kRfc2307, "rfc2307",
    {"posixaccount", "inetorgperson"}, {"posixgroup"}, {},
    "uid", "cn", {}, "memberuid", {}, false, "ou=people", "ou=groups", true};

const SchemaMap kRfc2307bis{
    SchemaProfile::kRfc2307bis, "rfc2307bis",
    {"posixaccount", "inetorgperson"}, {"posixgroup", "groupofnames"}, {},
    "uid", "cn", {"member"}, "", {}, false, "ou=people", "ou=groups", true};

// Read without knowing the directory's schema: groupOfUniqueNames may be there or not, and most
// directories without it do not index uniqueMember.
const SchemaMap kRfc2307AndBis{
    SchemaProfile::kRfc2307AndBis, "rfc2307+rfc2307bis",
    {"posixaccount", "inetorgperson"}, {"posixgroup", "groupofnames", "groupofuniquenames"}, {},
    "uid", "cn", {"member", "uniquemember"}, "memberuid",
    {{"uniquemember", "groupofuniquenames"}}, false, "ou=people", "ou=groups", true};

const SchemaMap kActiveDirectory{
    SchemaProfile::kActiveDirectory, "ad",
    {"user"}, {"group"}, {"computer"},
    "samaccountname", "samaccountname", {"member"}, "", {}, true, "cn=Users", "cn=Users", false};
// clang-format on

std::string anyClass(const std::vector<std::string>& classes) {
  std::string filter;
  for (const std::string& c : classes) filter += "(objectClass=" + c + ")";
  return classes.size() == 1 ? filter : "(|" + filter + ")";
}

}  // namespace

const SchemaMap& SchemaMap::of(SchemaProfile profile) {
  switch (profile) {
    case SchemaProfile::kRfc2307:
      return kRfc2307;
    case SchemaProfile::kRfc2307bis:
      return kRfc2307bis;
    case SchemaProfile::kActiveDirectory:
      return kActiveDirectory;
    case SchemaProfile::kRfc2307AndBis:
      break;
  }
  return kRfc2307AndBis;
}

// A user must carry its name: an entry that cannot be named cannot be asked for either.
std::string SchemaMap::userFilter() const {
  return "(&" + anyClass(userClasses) + "(" + userNameAttribute + "=*))";
}

std::string SchemaMap::groupFilter() const {
  return "(&" + anyClass(groupClasses) + "(" + groupNameAttribute + "=*))";
}

namespace {

bool hasClass(const DirectoryEntry& entry, const std::vector<std::string>& classes) {
  for (const std::string& value : entry.values("objectclass")) {
    if (std::find(classes.begin(), classes.end(), toLower(value)) != classes.end()) return true;
  }
  return false;
}

// Asked of every entry of a listing: compared in place.
bool hasClass(const EntryView& entry, const std::vector<std::string>& classes) {
  for (std::string_view value : entry.values("objectclass")) {
    for (const std::string& c : classes) {
      if (matchesLowerCase(value, c)) return true;
    }
  }
  return false;
}

}  // namespace

bool SchemaMap::isUser(const DirectoryEntry& entry) const { return hasClass(entry, userClasses); }

bool SchemaMap::isGroup(const DirectoryEntry& entry) const { return hasClass(entry, groupClasses); }

bool SchemaMap::isNotUser(const DirectoryEntry& entry) const {
  return hasClass(entry, notUserClasses);
}

bool SchemaMap::isNotUser(const EntryView& entry) const { return hasClass(entry, notUserClasses); }

std::string SchemaMap::directoryAttribute(const std::string& engineName, bool group) const {
  const std::string lower = toLower(engineName);
  if (lower == "name") return group ? groupNameAttribute : userNameAttribute;
  return lower;
}

std::vector<std::string> SchemaMap::principalAttributes(bool group) const {
  std::vector<std::string> attributes = {group ? groupNameAttribute : userNameAttribute,
                                         "objectclass", "objectsid", "sambasid",
                                         group ? "gidnumber" : "uidnumber"};
  if (!group) {
    attributes.push_back("gidnumber");
    if (primaryGroupByRid) attributes.push_back("primarygroupid");
    return attributes;
  }
  attributes.insert(attributes.end(), memberDnAttributes.begin(), memberDnAttributes.end());
  if (!memberNameAttribute.empty()) attributes.push_back(memberNameAttribute);
  return attributes;
}

std::vector<std::string> SchemaMap::groupAttributesWithoutMembers() const {
  std::vector<std::string> attributes = principalAttributes(true);
  auto isMemberAttribute = [this](const std::string& a) {
    return a == memberNameAttribute ||
           std::find(memberDnAttributes.begin(), memberDnAttributes.end(), a) !=
               memberDnAttributes.end();
  };
  attributes.erase(std::remove_if(attributes.begin(), attributes.end(), isMemberAttribute),
                   attributes.end());
  return attributes;
}

std::vector<std::string> SchemaMap::memberConditions(const std::string& dn,
                                                     const std::string& userName) const {
  std::vector<std::string> conditions;
  for (const std::string& attribute : memberDnAttributes) {
    std::string condition = equalityFilter(attribute, dn);
    for (const auto& bound : classBoundMemberAttributes) {
      if (bound.first == attribute) {
        condition = allOf({equalityFilter("objectClass", bound.second), condition});
      }
    }
    conditions.push_back(std::move(condition));
  }
  if (!userName.empty() && !memberNameAttribute.empty()) {
    conditions.push_back(equalityFilter(memberNameAttribute, userName));
  }
  return conditions;
}

std::string membershipAttributeOf(const SchemaMap& schema, const DirectoryEntry& group) {
  auto offers = [&](const char* attribute) {
    return std::find(schema.memberDnAttributes.begin(), schema.memberDnAttributes.end(),
                     attribute) != schema.memberDnAttributes.end();
  };
  if (schema.profile == SchemaProfile::kActiveDirectory ||
      (offers("member") && hasClass(group, {"groupofnames"}))) {
    return "member";
  }
  if (offers("uniquemember") && hasClass(group, {"groupofuniquenames"})) return "uniquemember";
  if (!schema.memberNameAttribute.empty()) return schema.memberNameAttribute;
  return schema.memberDnAttributes.empty() ? std::string() : schema.memberDnAttributes.front();
}

bool parseSchemaProfile(const std::string& text, SchemaProfile* out) {
  const std::string lower = toLower(text);
  if (lower == "rfc2307") {
    *out = SchemaProfile::kRfc2307;
  } else if (lower == "rfc2307bis") {
    *out = SchemaProfile::kRfc2307bis;
  } else if (lower == "ad") {
    *out = SchemaProfile::kActiveDirectory;
  } else {
    return false;
  }
  return true;
}

SchemaProfile detectSchemaProfile(const DirectoryEntry& rootDse) {
  for (const std::string& capability : rootDse.values("supportedcapabilities")) {
    if (capability == kActiveDirectoryCapability) return SchemaProfile::kActiveDirectory;
  }
  return SchemaProfile::kRfc2307AndBis;
}

bool isSecretAttribute(std::string_view name) {
  // Lengths known at compile time: most names are told apart by their length alone.
  static constexpr std::string_view kSecrets[] = {
      "userpassword",
      "authpassword",
      "unicodepwd",
      "dbcspwd",
      "ntpwdhistory",
      "lmpwdhistory",
      "supplementalcredentials",
      "sambantpassword",
      "sambalmpassword",
      "sambapasswordhistory",
      "krbprincipalkey",
  };
  // LDAP names attributes without regard to case, so must we: a caller that forgot to lower
  // a name would otherwise let "UserPassword" through. An attribute with options
  // ("userPassword;binary") is still the same attribute.
  // Asked for every attribute of every entry a listing reads: compared in place, no copies.
  const std::string_view base = name.substr(0, name.find(';'));
  const auto sameLetters = [&](std::string_view secret) {
    if (secret.size() != base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i) {
      const char c = base[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != secret[i]) return false;
    }
    return true;
  };
  for (std::string_view secret : kSecrets) {
    if (sameLetters(secret)) return true;
  }
  return false;
}
