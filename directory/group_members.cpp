// addToGroup and delFromGroup: one member value of the group's member attribute.
#include <algorithm>

#include "directory/directory_backend.h"
#include "directory/distinguished_name.h"
#include "directory/record_attributes.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

int QORAuthMDirectoryLocal::addToGroup(const QORAuthName& group, const QORAuthNameSet& members) {
  return changeMember(group, members, true);
}

int QORAuthMDirectoryLocal::delFromGroup(const QORAuthName& group,
                                         const QORAuthNameSet& members) {
  return changeMember(group, members, false);
}

namespace {

using Op = DirectoryModification::Operation;

// Compares canonical forms, so a DN the group holds in another spelling still counts as held.
bool holdsDn(const std::vector<std::string>& values, const std::string& dn) {
  const std::string canonical = canonicalDn(dn);
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return canonicalDn(v) == canonical; });
}

}  // namespace

// The group's member attribute is the one its object classes hold (membershipAttributeOf):
// a DN for member and uniqueMember, a user's name for memberUid. Adding a member that is there
// and removing one that is not change nothing and succeed; a removal takes the member out of
// every member attribute of the group that names it.
int QORAuthMDirectoryLocal::changeMember(const QORAuthName& groupName,
                                         const QORAuthNameSet& members, bool add) {
  OperationScope operation(*this);
  int rc = checkName(groupName, "group");
  if (rc != qor_result::kOk) return rc;
  Found group;
  rc = findOne(groupName, true, &group);
  if (rc != qor_result::kOk) return rc;
  const std::string attribute = membershipAttributeOf(schema(), group.entry);
  // Each member gets a modify of its own. The first failure ends the call, and changes already
  // made for earlier members stay on the server.
  for (const QORAuthName& member : members) {
    // Shared by the error texts below, for instance "cannot add u1 to group 'staff'".
    const std::string what = std::string(add ? "cannot add " : "cannot remove ") +
                             member.name.get() + (add ? " to group '" : " from group '") +
                             groupName.name.get() + "'";
    // A member without a valid realm id passes this test and is looked up by name in this
    // directory.
    if (member.realmId.isValid() && member.realmId != realmId_) {
      setErrorMessage(
          "Directory realm '%s' %s: the member belongs to realm %s; a directory group holds "
          "principals of its own directory only",
          realmName_.c_str(), what.c_str(), member.realmId.toString().c_str());
      return qor_result::kFailed;
    }
    rc = checkName(member, "member");
    if (rc != qor_result::kOk) return rc;
    std::vector<Found> found;
    DirectoryResult r = findByName(member.name.get(), true, true, &found);
    if (!r.ok()) return fail(r);
    if (found.empty()) {
      setErrorMessage("Cannot find principal %s.", member.name.get().c_str());
      return qor_result::kNotFound;
    }
    const Found& principal = found.front();
    std::vector<DirectoryModification> changes;
    if (add) {
      rc = memberAddition(group, attribute, principal, what, &changes);
    } else {
      // Removal cannot fail, so rc keeps the kOk of checkName() for the test below. The null says
      // that no renamed entry takes the member's place.
      memberRemoval(group.entry, principal, nullptr, &changes);
    }
    if (rc != qor_result::kOk) return rc;
    if (changes.empty()) continue;
    r = server_->changes().modify(group.entry.dn, changes);
    // Another process made the same change meanwhile: what was asked holds.
    if (r.status == DirectoryStatus::kValueExists || r.status == DirectoryStatus::kNoSuchAttribute)
      continue;
    if (!r.ok()) return failChange(r, what);
    // Repeats the accepted change in the local copy, from which the next member's change is worked
    // out. When a group of two loses both, the second removal must see one value left to know that
    // it empties the attribute.
    for (const DirectoryModification& c : changes) {
      std::vector<std::string>& values = group.entry.attributes[c.attribute];
      for (const std::string& v : c.values) {
        if (c.operation == Op::kAdd) {
          values.push_back(v);
        } else {
          // This compares exact text, which works because memberRemoval() lists the values just as
          // the group holds them.
          values.erase(std::remove(values.begin(), values.end(), v), values.end());
        }
      }
    }
  }
  return qor_result::kOk;
}

// Appends what must be sent to `changes` and leaves it empty when the member is already there,
// which the caller takes as success. On failure the error message is set and nothing is appended.
int QORAuthMDirectoryLocal::memberAddition(const Found& group, const std::string& attribute,
                                           const Found& member, const std::string& what,
                                           std::vector<DirectoryModification>* changes) {
  if (attribute.empty()) {
    setErrorMessage("Directory realm '%s' %s: the group has no member attribute",
                    realmName_.c_str(), what.c_str());
    return qor_result::kFailed;
  }
  const std::vector<std::string>& values = group.entry.values(attribute);
  if (attribute == schema().memberNameAttribute) {
    // memberUid holds user names: a group cannot be named there.
    if (member.group) {
      setErrorMessage(
          "Directory realm '%s' %s: the group lists its members by user name (%s), which cannot "
          "name a group",
          realmName_.c_str(), what.c_str(), attribute.c_str());
      return qor_result::kFailed;
    }
    const std::string name = nameOfEntry(member);
    // Names are compared letter for letter, unlike DNs, which are compared in canonical form.
    if (std::find(values.begin(), values.end(), name) == values.end()) {
      changes->push_back({Op::kAdd, attribute, {name}});
    }
    return qor_result::kOk;
  }
  if (holdsDn(values, member.entry.dn)) return qor_result::kOk;
  changes->push_back({Op::kAdd, attribute, {member.entry.dn}});
  // The first real member replaces the placeholder. Both parts travel in one modify with the
  // addition first, so the attribute is not left without a value.
  if (std::find(values.begin(), values.end(), kNoMemberPlaceholder) != values.end()) {
    changes->push_back({Op::kDelete, attribute, {kNoMemberPlaceholder}});
  }
  return qor_result::kOk;
}

// Works out the removal without touching the group. With `renamedTo` set, the same search replaces
// the member by its new DN or name instead, so a group that does not name the member gets no
// change either way.
void QORAuthMDirectoryLocal::memberRemoval(const DirectoryEntry& group, const Found& member,
                                           const Found* renamedTo,
                                           std::vector<DirectoryModification>* changes) const {
  const std::string dn = canonicalDn(member.entry.dn);
  for (const std::string& a : schema().memberDnAttributes) {
    const std::vector<std::string>& values = group.values(a);
    // Holds the matching values as written, since one DN may be there in several spellings. On a
    // rename they are all deleted and one new value is added.
    std::vector<std::string> gone;
    for (const std::string& v : values) {
      if (canonicalDn(v) == dn) gone.push_back(v);
    }
    if (gone.empty()) continue;
    changes->push_back({Op::kDelete, a, gone});
    if (renamedTo != nullptr) {
      // The deletion goes first because the new DN may differ from the old only in case, which
      // LDAP can treat as the same value and refuse as a duplicate.
      changes->push_back({Op::kAdd, a, {renamedTo->entry.dn}});
    } else if (gone.size() == values.size() && membersRequired(group, a)) {
      changes->push_back({Op::kAdd, a, {kNoMemberPlaceholder}});
    }
  }
  const std::string& byName = schema().memberNameAttribute;
  // Groups are not listed by name, and an empty attribute name means the schema has no such
  // attribute.
  if (!member.group && !byName.empty()) {
    const std::vector<std::string>& values = group.values(byName);
    const std::string name = nameOfEntry(member);
    if (std::find(values.begin(), values.end(), name) != values.end()) {
      changes->push_back({Op::kDelete, byName, {name}});
      if (renamedTo != nullptr) changes->push_back({Op::kAdd, byName, {nameOfEntry(*renamedTo)}});
    }
  }
}
