// Test data for a directory, as LDIF: N users, M groups (each user in a few of them), a nested
// group chain, a group loop and the service account, in one of the three schema profiles
// (directory_profile.h). The same seed gives the same data, and the generator answers what it
// wrote (names, DNs, passwords, ids, SIDs, memberships) so tests compare against it instead of
// repeating its rules.
//
//   rfc2307     users uid=userNNNNN,ou=people,<suffix> (inetOrgPerson, posixAccount,
//               shadowAccount; uidNumber 10000+i, gidNumber of the first group), groups
//               cn=groupNNNNN,ou=groups,<suffix> (posixGroup, gidNumber 20000+j, memberUid names);
//               chain and loop are groupOfNames (member DNs) without gidNumber
//   rfc2307bis  the same with groups groupOfNames + posixGroup and member DNs; chain and loop
//               groups carry gidNumber 29000+k and 29100+k
//   ad          users cn=Test User N,cn=Users,<suffix> (class user, sAMAccountName userNNNNN,
//               userPrincipalName, objectSid domain-RID 1100+i, memberOf stored), groups
//               cn=groupNNNNN,cn=Users,<suffix> (class group, objectSid RID 1100+N+j, member
//               DNs); the suffix entry is a domainDNS whose objectSid is the domain's SID,
//               as a domain's root holds it; adPosix adds uidNumber/gidNumber as above
//
// Users have the password "secret-userNNNNN", stored as {SSHA} (salted SHA-1, which slapd checks
// without modules and slapadd stores as given); the nested chain nest1 -> ... -> nestD ends in a
// group holding users 0..2; the loop loop1 -> loop2 -> loop1 holds user 3. Making 10,000
// {SSHA} values takes a few milliseconds (SHA-1 from nettle, GnuTLS's crypto library).
//
// Not safe for concurrent use; an instance is read-only once made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/directory_profile.h"

namespace qor_test {

enum class PasswordStorage {
  kSsha,       // {SSHA}: what a real server holds
  kCleartext,  // as given: slapd compares it directly
};

struct LdifOptions {
  DirectorySchema schema = DirectorySchema::kRfc2307;
  std::string suffix = kTestSuffix;
  int users = 100;
  int groups = 20;
  int groupsPerUser = 3;       // distinct groups per user; REQUIRES groups >= groupsPerUser
  int nestDepth = 3;           // nest1 -> ... -> nestD; 0: no chain
  bool groupLoop = true;       // loop1 <-> loop2
  bool readerAccount = true;   // cn=reader,<suffix> with kReaderPassword
  bool writerAccount = false;  // cn=writer,<suffix> with kWriterPassword
  PasswordStorage passwords = PasswordStorage::kSsha;
  std::string sharedPassword;  // not empty: every user has this one password
  std::string domainSid = "S-1-5-21-1004336348-1177238915-682003330";  // ad
  bool adPosix = false;  // ad: users and groups also carry POSIX ids
  uint32_t seed = 1;
};

class LdifGenerator {
 public:
  explicit LdifGenerator(LdifOptions options = {});

  // The whole LDIF: suffix entry, containers, accounts, users, groups, chain, loop.
  std::string ldif() const;
  // Writes ldif() to a file; false when it cannot.
  [[nodiscard]] bool writeFile(const std::string& path) const;

  const LdifOptions& options() const { return options_; }
  int entryCount() const;

  static std::string userName(int i);         // user00042
  static std::string groupName(int j);        // group00007
  static std::string nestedGroupName(int k);  // nest1 .. nestD (k from 1)
  static std::string loopGroupName(int k);    // loop1, loop2
  static uint32_t uidNumber(int i) { return 10000u + static_cast<uint32_t>(i); }
  static uint32_t gidNumber(int j) { return 20000u + static_cast<uint32_t>(j); }
  // rfc2307bis: the gidNumber of nest k and of loop k.
  uint32_t nestedGidNumber(int k) const;
  uint32_t loopGidNumber(int k) const;

  std::string password(int i) const;  // secret-user00042 or the shared password
  std::string peopleDn() const;       // ou=people,<suffix> (ad: cn=Users,<suffix>)
  std::string groupsDn() const;       // ou=groups,<suffix> (ad: cn=Users,<suffix>)
  std::string userDn(int i) const;
  std::string groupDn(int j) const;
  std::string nestedGroupDn(int k) const;
  std::string loopGroupDn(int k) const;
  std::string userSid(int i) const;   // ad: objectSid text
  std::string groupSid(int j) const;  // ad: objectSid text

  // Direct memberships among the plain groups: the first group of a user is its primary one
  // (its gidNumber). Every group has at least one member when there are users.
  const std::vector<int>& groupsOfUser(int i) const { return groupsOfUser_[i]; }
  const std::vector<int>& membersOfGroup(int j) const { return membersOfGroup_[j]; }

 private:
  std::string hashed(const std::string& password) const;
  void writeRfc2307(std::string* out) const;
  void writeAd(std::string* out) const;

  LdifOptions options_;
  std::vector<std::vector<int>> groupsOfUser_;
  std::vector<std::vector<int>> membersOfGroup_;
};

// One LDIF entry, written in the form RFC 2849 wants: values that are not SAFE-STRING (UTF-8,
// a leading space, colon or '<', a trailing space, binary) go base64-encoded.
class LdifEntry {
 public:
  explicit LdifEntry(std::string dn);
  LdifEntry& add(const std::string& attribute, const std::string& value);
  LdifEntry& addBinary(const std::string& attribute, const std::string& bytes);
  std::string text() const;  // ends with an empty line

 private:
  std::string text_;
};

// RFC 4514 escaping of one attribute value inside a DN (",+\"\\<>;=" and NUL, a leading '#' or
// space, a trailing space), and RFC 4515 escaping of a value inside a filter ("*()\\" and NUL as
// \XX). Independent of the back end's own, so tests can check one against the other.
std::string escapeDnValue(const std::string& value);
std::string escapeFilterValue(const std::string& value);

// {SSHA} of a password with the given 8-byte salt; and SID text -> the binary objectSid layout.
std::string sshaPassword(const std::string& password, uint64_t salt);
std::string sidBytes(const std::string& sidText);  // empty when the text is not S-1-...

// Entries that make a back end's escaping and edge cases work: added by hand to a test's LDIF
// (before the start) or online (SlapdServer::add). Each user has the password "secret-<name>".
struct AwkwardNames {
  static constexpr char kFilterChars[] = "star*(paren)\\back";       // RFC 4515 specials
  static constexpr char kDnChars[] = "comma,plus+quote\"semi;<lt>";  // RFC 4514 specials
  static constexpr char kLeadingHash[] = "#hash";                    // escaped only at the start
  static constexpr char kUtf8[] = "jürgen.grüße";                    // UTF-8 (the source is)
  static constexpr char kNoPosixId[] = "nouidnumber";                // no uidNumber, no objectSid
  static constexpr char kGroup[] = "odd (group)*,+";                 // holds the users above
  static constexpr char kGroupNoPosixId[] = "nogidnumber";           // no gidNumber, no objectSid
};
std::vector<std::string> awkwardUserNames();           // in the order above
std::string awkwardPassword(const std::string& name);  // "secret-" + name
// The DN an awkward user or group gets in `generator`'s layout.
std::string awkwardUserDn(const LdifGenerator& generator, const std::string& name);
std::string awkwardGroupDn(const LdifGenerator& generator, const std::string& name);
// LDIF of the awkward users (uidNumber 15000+k where they have one) and the two groups
// (gidNumber 25000 for kGroup). rfc2307's memberUid is an IA5 string, so there the UTF-8 user is
// no member of kGroup; in the other profiles every awkward user is.
std::string awkwardLdif(const LdifGenerator& generator);

}  // namespace qor_test
