// The schema map: how the principals of the engine stand in a directory, one table per profile.
//
// The schema is found, not configured: a server whose root DSE names Active Directory's
// capability (1.2.840.113556.1.4.800) is read as Active Directory; any other as RFC 2307 and
// RFC 2307bis at once (members by memberUid name and by member/uniqueMember DN). The URL
// extension x-schema=rfc2307|rfc2307bis|ad overrides the guess. A search for the groups of a
// member asks only the member attributes of the profile, since a server answers a term on an
// attribute it does not index by reading every group. Tables are constant; safe for concurrent
// use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "directory/directory_connection.h"

class EntryView;

enum class SchemaProfile {
  kRfc2307,          // posixAccount/posixGroup, members by memberUid name only
  kRfc2307bis,       // groups are groupOfNames (+ posixGroup), members by member DN, nested
  kRfc2307AndBis,    // both at once, groupOfUniqueNames too: what a server that is not Active
                     // Directory is read as
  kActiveDirectory,  // user/group, sAMAccountName, binary objectSid, member DNs, nested
};

struct SchemaMap {
  SchemaProfile profile;
  const char* profileName;
  // Object classes (lower case) that make an entry a user or a group; any one suffices.
  std::vector<std::string> userClasses;
  std::vector<std::string> groupClasses;
  // Object classes (lower case) that make an entry of a user class no user: Active Directory
  // keeps computers as users. Left out after the search, since a server that does not know
  // the class would make "(!(objectClass=computer))" undefined and match nothing.
  std::vector<std::string> notUserClasses;
  // The attribute that holds a principal's name (lower case).
  std::string userNameAttribute;
  std::string groupNameAttribute;
  // Attributes of a group that hold members' DNs, and the one that holds members' names.
  std::vector<std::string> memberDnAttributes;
  std::string memberNameAttribute;  // empty: none
  // Member DN attributes asked of the groups of one class only, as (attribute, class in lower
  // case): those a directory of the profile may well not use at all, and then not index. The
  // server answers the class from its objectClass index, so a directory without such groups
  // costs nothing for them.
  std::vector<std::pair<std::string, std::string>> classBoundMemberAttributes;
  // Active Directory names a user's primary group by the RID of its SID only.
  bool primaryGroupByRid;
  // Where new users and groups go when the realm's URL names no container (relative to the
  // base DN), and whether they get POSIX ids (Active Directory gives each a SID instead).
  std::string defaultUsersContainer;
  std::string defaultGroupsContainer;
  bool posixIds;

  static const SchemaMap& of(SchemaProfile profile);

  // The filters that select every user or every group.
  std::string userFilter() const;
  std::string groupFilter() const;
  // Whether an entry's object classes make it a user or a group, or keep it from being a user.
  bool isUser(const DirectoryEntry& entry) const;
  bool isGroup(const DirectoryEntry& entry) const;
  bool isNotUser(const DirectoryEntry& entry) const;
  bool isNotUser(const EntryView& entry) const;

  // The directory attribute (lower case) that an attribute name of the engine stands for in a
  // user or a group: "name" the name attribute, "displayname" displayName; other names stand
  // for themselves.
  std::string directoryAttribute(const std::string& engineName, bool group) const;

  // Attributes every principal query reads besides those asked for: name, ids, SIDs and, for
  // groups, the member attributes.
  std::vector<std::string> principalAttributes(bool group) const;
  // The same of a group without its member values, which can be many: for searches that need
  // to know a group, not its members.
  std::vector<std::string> groupAttributesWithoutMembers() const;

  // The conditions (one filter each) that select the groups naming a member: its DN in each
  // member DN attribute, a class-bound one together with its class; and a user's name, when
  // `userName` is not empty, in the member name attribute.
  std::vector<std::string> memberConditions(const std::string& dn,
                                            const std::string& userName) const;
};

// The attribute of a group entry that its members go into, by the entry's object classes:
// member (groupOfNames, Active Directory's group), uniqueMember (groupOfUniqueNames), else the
// profile's memberUid. Empty when the profile has none that fits.
std::string membershipAttributeOf(const SchemaMap& schema, const DirectoryEntry& group);

// The profile of an x-schema value; false for a value that names none.
bool parseSchemaProfile(const std::string& text, SchemaProfile* out);

// The profile that a server's root DSE shows (its supportedCapabilities).
SchemaProfile detectSchemaProfile(const DirectoryEntry& rootDse);

// Attributes that hold secrets or password hashes: never asked for, never shown. Letter case
// and options (";binary") do not matter.
bool isSecretAttribute(std::string_view name);
