/*
 * Turns a principal record's attributes into directory changes and builds the attribute lists of
 * new users and groups. recordChanges() refuses what other requests own and translates the rest;
 * newUserEntry() and newGroupEntry() lay out defaults by profile or layout, and merged() puts the
 * record's changes over them. Attribute names are compared in lower case throughout, since LDAP
 * ignores their case. Nothing is kept between calls.
 */
#include "directory/record_attributes.h"

#include <string.h>

#include <algorithm>

#include "directory/search_filter.h"
#include "framework/base/string_util.h"

const char kNoMemberPlaceholder[] = "";

namespace {

// Attributes that other requests own, by their lower-case names.
const char* ownerOf(const SchemaMap& schema, bool group, const std::string& lower) {
  // The naming attribute depends on the kind of record: under kRfc2307 a user may not give uid but
  // may give cn, and for a group it is the other way round.
  if (lower == "name" || lower == (group ? schema.groupNameAttribute : schema.userNameAttribute)) {
    return "the name changes with a rename (the record's name)";
  }
  if (isSecretAttribute(lower)) return "passwords are set with the password, never as attributes";
  if (lower == "objectsid" || lower == "sambasid") return "SIDs are the server's or computed";
  if (lower == "memberof" || lower == "memberusers" || lower == "membergroups" ||
      lower == "member" || lower == "uniquemember" || lower == "memberuid") {
    return "memberships change with add-member and del-member";
  }
  return nullptr;
}

DirectoryModification::Operation operationOf(QORNamedOpStrListProperty::Op op) {
  switch (op) {
    case QORNamedOpStrListProperty::kAdd:
      return DirectoryModification::Operation::kAdd;
    case QORNamedOpStrListProperty::kDelete:
      return DirectoryModification::Operation::kDelete;
    case QORNamedOpStrListProperty::kReplace:
      break;
  }
  return DirectoryModification::Operation::kReplace;
}

void put(std::vector<DirectoryModification>* entry, const std::string& attribute,
         std::vector<std::string> values) {
  entry->push_back({DirectoryModification::Operation::kAdd, attribute, std::move(values)});
}

// The defaults with the record's attributes in place of those of the same name.
std::vector<DirectoryModification> merged(std::vector<DirectoryModification> defaults,
                                          const std::vector<DirectoryModification>& own) {
  for (const DirectoryModification& o : own) {
    const std::string key = toLower(o.attribute);
    // Object classes are joined instead of replaced, because the default attributes need the
    // default classes. With top, inetOrgPerson and posixAccount as defaults, a record's TOP and
    // shadowAccount add only shadowAccount. They join an objectClass already among the defaults,
    // which both builders put first.
    if (key == "objectclass") {
      for (DirectoryModification& d : defaults) {
        if (toLower(d.attribute) != key) continue;
        for (const std::string& v : o.values) {
          auto same = [&](const std::string& c) { return toLower(c) == toLower(v); };
          if (std::none_of(d.values.begin(), d.values.end(), same)) d.values.push_back(v);
        }
      }
      continue;
    }
    // The default has to go before the record's change is added: a record's gidnumber 500 beside
    // the default gidNumber 100 would give a single-valued attribute two values.
    defaults.erase(std::remove_if(defaults.begin(), defaults.end(),
                                  [&](const DirectoryModification& d) {
                                    return toLower(d.attribute) == key;
                                  }),
                   defaults.end());
    defaults.push_back(o);
  }
  return defaults;
}

}  // namespace

bool recordChanges(const SchemaMap& schema, bool group, const QORAttributeSet& attributes,
                   bool forNewEntry, std::vector<DirectoryModification>* out,
                   std::string* problem) {
  // Changes are appended as the loop goes, so after a false result *out may hold those of earlier
  // attributes; only a true result means a complete list.
  out->clear();
  for (const auto& attribute : attributes) {
    if (!attribute) continue;
    const std::string& name = attribute->getName();
    if (!isAttributeName(name)) {
      *problem = "'" + name + "' is not an attribute name";
      return false;
    }
    const std::string lower = toLower(name);
    if (const char* why = ownerOf(schema, group, lower)) {
      *problem = "the attribute " + name + " cannot be given here: " + why;
      return false;
    }
    DirectoryModification change;
    change.attribute = schema.directoryAttribute(name, group);
    change.values.assign(attribute->get().begin(), attribute->get().end());
    change.operation = forNewEntry ? DirectoryModification::Operation::kAdd
                                   : operationOf(attribute->getOp());
    // An empty list is refused only for an add. In an edit, a replace or delete without values
    // passes, and in LDAP that removes the whole attribute.
    if (change.operation == DirectoryModification::Operation::kAdd && change.values.empty()) {
      *problem = "the attribute " + name + " has no value to add";
      return false;
    }
    if (std::find(change.values.begin(), change.values.end(), std::string()) !=
        change.values.end()) {
      *problem = "the attribute " + name + " has an empty value";
      return false;
    }
    // change.operation is already kAdd for a new entry, so the record's own operation is asked
    // again; otherwise the values it wanted deleted would be added.
    if (forNewEntry && attribute->getOp() == QORNamedOpStrListProperty::kDelete) {
      *problem = "a new entry has no value of " + name + " to delete";
      return false;
    }
    out->push_back(std::move(change));
  }
  return true;
}

std::optional<std::string> defaultHomeDirectory(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Spelled-out ranges do not depend on the locale as isalnum() does, and they turn down each byte
  // of a non-ASCII UTF-8 letter.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
  if (!plain) return std::nullopt;
  return "/home/" + name;
}

std::vector<DirectoryModification> newUserEntry(const SchemaMap& schema, const std::string& name,
                                                std::optional<uint32_t> uidNumber,
                                                const std::vector<DirectoryModification>& own) {
  std::vector<DirectoryModification> entry;
  if (schema.profile == SchemaProfile::kActiveDirectory) {
    put(&entry, "objectClass", {"top", "person", "organizationalPerson", "user"});
    put(&entry, "cn", {name});
    put(&entry, "sn", {name});
    put(&entry, "sAMAccountName", {name});
  } else {
    // Every profile but Active Directory gets a POSIX account.
    put(&entry, "objectClass", {"top", "inetOrgPerson", "posixAccount"});
    put(&entry, "uid", {name});
    put(&entry, "cn", {name});
    put(&entry, "sn", {name});
    put(&entry, "gidNumber", {"100"});
    if (const std::optional<std::string> home = defaultHomeDirectory(name)) {
      put(&entry, "homeDirectory", {*home});
    }
  }
  // Put in before the merge, so a uidNumber among the record's own attributes wins over the one
  // passed in.
  if (uidNumber) put(&entry, "uidNumber", {std::to_string(*uidNumber)});
  return merged(std::move(entry), own);
}

std::vector<DirectoryModification> newGroupEntry(GroupLayout layout, const std::string& name,
                                                 std::optional<uint32_t> gidNumber,
                                                 const std::vector<DirectoryModification>& own) {
  std::vector<DirectoryModification> entry;
  switch (layout) {
    case GroupLayout::kActiveDirectory:
      put(&entry, "objectClass", {"top", "group"});
      put(&entry, "cn", {name});
      put(&entry, "sAMAccountName", {name});
      break;
    case GroupLayout::kGroupOfNamesAndPosix:
      put(&entry, "objectClass", {"top", "groupOfNames", "posixGroup"});
      put(&entry, "cn", {name});
      put(&entry, "member", {kNoMemberPlaceholder});
      break;
    case GroupLayout::kPosixGroup:
      put(&entry, "objectClass", {"top", "posixGroup"});
      put(&entry, "cn", {name});
      break;
  }
  if (gidNumber) put(&entry, "gidNumber", {std::to_string(*gidNumber)});
  return merged(std::move(entry), own);
}

std::string newEntryDn(const std::string& rdnAttribute, const std::string& name,
                       const std::string& container) {
  // Only the name is escaped; the container must already be a valid DN. With uid, ann and
  // ou=people the result is uid=ann,ou=people, and an empty container leaves out the comma too.
  return rdnAttribute + "=" + escapeDnValue(name) + (container.empty() ? "" : "," + container);
}

bool membersRequired(const DirectoryEntry& group, const std::string& attribute) {
  // An exact compare, hence the lower-case precondition. Other attributes, memberuid among them,
  // are never required.
  const char* needing = attribute == "member"         ? "groupofnames"
                        : attribute == "uniquemember" ? "groupofuniquenames"
                                                      : nullptr;
  if (needing == nullptr) return false;
  for (const std::string& c : group.values("objectclass")) {
    if (toLower(c) == needing) return true;
  }
  return false;
}

void wipeSecretValues(std::vector<DirectoryModification>* changes) {
  for (DirectoryModification& change : *changes) {
    if (!isSecretAttribute(toLower(change.attribute))) continue;
    for (std::string& value : change.values) {
      // A plain memset() could be optimized away when the memory is not read again. The values
      // keep their length but hold zero bytes afterwards, so the list must not be sent after this.
      if (!value.empty()) explicit_bzero(&value[0], value.size());
    }
  }
}
