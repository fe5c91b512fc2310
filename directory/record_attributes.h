// The attributes of a principal record as directory changes, and the entries of new principals.
//
// A record names attributes by the engine's names ("name", "description", "displayName") or by
// the directory's own; values go to the directory as they are. Some attributes a record may
// not give, since other requests own them: the name (a rename is the record's name), passwords
// (the password argument), SIDs (the server's or computed) and memberships (add-member,
// del-member). Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "directory/directory_connection.h"
#include "directory/schema_map.h"
#include "framework/security/security_principal.h"

// The changes that the record's attributes ask for. For a new entry (`forNewEntry`) every
// attribute is added with its values; for an edit each goes by its operation (replace, add,
// delete). False, with *problem saying which attribute and why, for an attribute the record
// may not give or a part without values where values are needed.
bool recordChanges(const SchemaMap& schema, bool group, const QORAttributeSet& attributes,
                   bool forNewEntry, std::vector<DirectoryModification>* out,
                   std::string* problem);

// Overwrites the values of password attributes in the changes, once they have been sent: a
// password stays in memory no longer than its request needs it.
void wipeSecretValues(std::vector<DirectoryModification>* changes);

// The same for a list of changes that lives as long as the scope.
class SecretValuesWipe {
 public:
  explicit SecretValuesWipe(std::vector<DirectoryModification>* changes) : changes_(changes) {}
  ~SecretValuesWipe() { wipeSecretValues(changes_); }
  SecretValuesWipe(const SecretValuesWipe&) = delete;
  SecretValuesWipe& operator=(const SecretValuesWipe&) = delete;

 private:
  std::vector<DirectoryModification>* changes_;
};

// How a new group stands in the directory.
enum class GroupLayout {
  kPosixGroup,            // RFC 2307: posixGroup, members by memberUid name
  kGroupOfNamesAndPosix,  // RFC 2307bis: groupOfNames + posixGroup, members by member DN
  kActiveDirectory,       // group with sAMAccountName, members by member DN
};

// The home directory of a new POSIX account whose record gives none: /home/NAME for a name of
// ASCII letters, digits, ".", "_" and "-" (other than "." and ".."), none for any other name. A
// path made up from another name (escaped, transliterated, numbered) would be one that nobody
// chose for the hosts that create it, and a "/" or ".." would name another place altogether;
// homeDirectory holds ASCII only (IA5String).
std::optional<std::string> defaultHomeDirectory(const std::string& name);

// The attributes of a new entry: the profile's object classes, the name (also cn, and sn for
// a user), the POSIX id when it has one, the defaults of a POSIX account (gidNumber 100,
// defaultHomeDirectory) and the record's own attributes, which take the place of defaults
// of the same name. A groupOfNames must hold a member, so a new one holds the empty DN, which
// names no principal, until it has members.
std::vector<DirectoryModification> newUserEntry(const SchemaMap& schema, const std::string& name,
                                                std::optional<uint32_t> uidNumber,
                                                const std::vector<DirectoryModification>& own);
std::vector<DirectoryModification> newGroupEntry(GroupLayout layout, const std::string& name,
                                                 std::optional<uint32_t> gidNumber,
                                                 const std::vector<DirectoryModification>& own);

// The DN of a new entry: NAME-ATTRIBUTE=NAME (escaped) under the container.
std::string newEntryDn(const std::string& rdnAttribute, const std::string& name,
                       const std::string& container);

// The value a groupOfNames holds while it has no members (see newGroupEntry).
extern const char kNoMemberPlaceholder[];

// Whether the group's object classes require at least one value of the member attribute
// (lower case): member for groupOfNames, uniqueMember for groupOfUniqueNames.
bool membersRequired(const DirectoryEntry& group, const std::string& attribute);
