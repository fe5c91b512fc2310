/*
 * Builds the text of a whole test directory in LDIF, for each of the three schema profiles, from a
 * set of options and a seed. The constructor draws the memberships once into two mirrored tables,
 * user to groups and group to users, and the const methods derive names, DNs, ids and entries from
 * them, so a test can compute what the directory must hold without parsing the output. ldif()
 * writes parents before children and then hands over to the writer for the profile. The free
 * functions at the end add entries with awkward names below the same containers.
 */
#include "tests/support/ldif_generator.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace qor_test {
namespace {

std::string base64(const std::string& bytes) {
  // The raw encoder writes exactly this many characters, padding included and no terminating NUL.
  // The result has no line breaks, so a value stays on one LDIF line.
  std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
  base64_encode_raw(&out[0], bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  return out;
}

// RFC 2849 SAFE-STRING: ASCII without NUL, LF, CR; the first character is no space, ':' or '<'.
// A trailing space is allowed by the grammar, but the RFC asks for base64 there as well.
bool safeString(const std::string& value) {
  if (value.empty()) return true;
  const unsigned char first = static_cast<unsigned char>(value[0]);
  if (first == ' ' || first == ':' || first == '<') return false;
  if (value.back() == ' ') return false;
  // Bytes above 127 force base64, so a UTF-8 name is never written in the clear.
  for (const char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || u == '\n' || u == '\r' || u > 127) return false;
  }
  return true;
}

void line(std::string* out, const std::string& attribute, const std::string& value) {
  out->append(attribute);
  // The double colon tells an LDIF reader that the value is base64. An empty value passes as safe
  // and gives "attribute: ".
  if (safeString(value)) {
    out->append(": ").append(value);
  } else {
    out->append(":: ").append(base64(value));
  }
  out->push_back('\n');
}

// "user00042": the prefix and the number with at least five digits.
std::string numbered(const char* prefix, int value) {
  char buffer[32];
  // Five digits are a minimum: 100000 gives "user100000", still unique but no longer in text order
  // with the shorter ones.
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, value);
  return buffer;
}

// The suffix entry: dcObject + organization for dc=..., organization for o=...; an Active
// Directory domain's root (dc=...) is a domainDNS holding the domain's SID as its objectSid.
void writeSuffix(std::string* out, const std::string& suffix, const std::string& adDomainSid) {
  // For "dc=example,dc=test" this yields "dc=example", then attribute "dc" and value "example".
  // Without a comma the whole suffix is taken.
  const std::string first = suffix.substr(0, suffix.find(','));
  const std::string attribute = first.substr(0, first.find('='));
  const std::string value = first.substr(first.find('=') + 1);
  LdifEntry entry(suffix);
  const bool dc = attribute == "dc" || attribute == "DC";
  if (dc && !adDomainSid.empty()) {
    entry.add("objectClass", "domainDNS").add("dc", value).addBinary("objectSid",
                                                                      sidBytes(adDomainSid));
  } else if (dc) {
    entry.add("objectClass", "dcObject").add("objectClass", "organization").add("dc", value);
  } else {
    entry.add("objectClass", "organization");
  }
  // Written in every case: the organization class requires it, and for an o=... suffix it is also
  // the naming attribute.
  entry.add("o", value);
  out->append(entry.text());
}

// `cn` must be the value in the DN's first part, because an entry has to hold its own naming
// attribute. simpleSecurityObject is what admits userPassword on an organizationalRole.
void writeAccount(std::string* out, const std::string& dn, const std::string& cn,
                  const std::string& password) {
  out->append(LdifEntry(dn)
                  .add("objectClass", "organizationalRole")
                  .add("objectClass", "simpleSecurityObject")
                  .add("cn", cn)
                  .add("userPassword", password)
                  .text());
}

}  // namespace

// --- LdifEntry, escaping, hashes ---

LdifEntry::LdifEntry(std::string dn) { line(&text_, "dn", dn); }

LdifEntry& LdifEntry::add(const std::string& attribute, const std::string& value) {
  line(&text_, attribute, value);
  return *this;
}

// Goes to base64 without asking safeString(), so the bytes of a SID are written the same way even
// if they all happen to be printable.
LdifEntry& LdifEntry::addBinary(const std::string& attribute, const std::string& bytes) {
  text_.append(attribute).append(":: ").append(base64(bytes)).push_back('\n');
  return *this;
}

// The added empty line ends the record, so entries can be joined by plain appending.
std::string LdifEntry::text() const { return text_ + "\n"; }

// Characters special anywhere in a DN get a backslash; '#' needs it only at the start and a space
// only at either end. "a, b" becomes "a\, b", with its inner space left alone. UTF-8 bytes pass
// through unchanged.
std::string escapeDnValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
    } else if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
               c == '=' || (i == 0 && (c == '#' || c == ' ')) ||
               (i + 1 == value.size() && c == ' ')) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Filters know only the backslash with two hex digits, not the character itself after it: "a*(b)"
// becomes "a\2a\28b\29". The buffer holds exactly these three characters and the NUL.
std::string escapeFilterValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "\\%02x", static_cast<unsigned char>(c));
      out += buffer;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string sshaPassword(const std::string& password, uint64_t salt) {
  uint8_t saltBytes[8];
  // Lowest byte first by shifting, so the hash is the same on machines of either byte order.
  for (int i = 0; i < 8; ++i) saltBytes[i] = static_cast<uint8_t>(salt >> (8 * i));
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, password.size(), reinterpret_cast<const uint8_t*>(password.data()));
  // The salt is hashed after the password and appended to the digest in the clear; the server
  // needs it to repeat the sum. 20 bytes of digest and 8 of salt make 40 base64 characters.
  sha1_update(&ctx, sizeof saltBytes, saltBytes);
  uint8_t digest[SHA1_DIGEST_SIZE + sizeof saltBytes];
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, digest);
  for (size_t i = 0; i < sizeof saltBytes; ++i) digest[SHA1_DIGEST_SIZE + i] = saltBytes[i];
  return "{SSHA}" + base64(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Turns the text form into the binary objectSid, or returns an empty string when the text does not
// parse. "S-1-5-21-1-2-3" gives the parts 5, 21, 1, 2, 3: the first is the authority and the other
// four are subauthorities, 24 bytes in all.
std::string sidBytes(const std::string& sidText) {
  if (sidText.compare(0, 4, "S-1-") != 0) return "";
  std::vector<unsigned long long> parts;
  size_t pos = 4;
  while (pos <= sidText.size()) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(sidText.c_str() + pos, &end, 10);
    // No digits at this place; this also catches a trailing dash, as in "S-1-5-", where the loop
    // runs once more at the end of the text.
    if (end == sidText.c_str() + pos) return "";
    parts.push_back(v);
    pos = static_cast<size_t>(end - sidText.c_str());
    if (pos == sidText.size()) break;
    if (sidText[pos] != '-') return "";
    ++pos;
  }
  // One authority and at most 15 subauthorities.
  if (parts.empty() || parts.size() > 16) return "";
  std::string raw;
  raw.push_back(1);
  // The count byte leaves out the authority, which has a fixed place of its own.
  raw.push_back(static_cast<char>(parts.size() - 1));
  // The authority takes six bytes, highest first, while each subauthority below takes four, lowest
  // first: 5000 is written 88 13 00 00.
  for (int shift = 40; shift >= 0; shift -= 8) raw.push_back(static_cast<char>(parts[0] >> shift));
  for (size_t i = 1; i < parts.size(); ++i) {
    for (int b = 0; b < 4; ++b) raw.push_back(static_cast<char>(parts[i] >> (8 * b)));
  }
  return raw;
}

// --- LdifGenerator ---

LdifGenerator::LdifGenerator(LdifOptions options) : options_(std::move(options)) {
  const int users = options_.users > 0 ? options_.users : 0;
  const int groups = options_.groups > 0 ? options_.groups : 0;
  // A user cannot be in more distinct groups than there are; without the cap the drawing loop
  // below would never end. With no groups it is not entered, so the remainder by zero is not
  // reached either.
  const int perUser = std::min(options_.groupsPerUser, groups);
  groupsOfUser_.assign(users, {});
  membersOfGroup_.assign(groups, {});
  std::mt19937 rng(options_.seed);
  for (int i = 0; i < users; ++i) {
    std::vector<int>& mine = groupsOfUser_[i];
    while (static_cast<int>(mine.size()) < perUser) {
      // The generator's raw output is fixed by the C++ standard, while the distributions are left
      // to each library, so a plain remainder keeps the data the same everywhere.
      const int j = static_cast<int>(rng() % static_cast<uint32_t>(groups));
      bool taken = false;
      for (const int g : mine) taken = taken || g == j;
      if (!taken) mine.push_back(j);
    }
    // Users are visited in rising order, so each group's member list is sorted by user number.
    for (const int j : mine) membersOfGroup_[j].push_back(i);
  }
  for (int j = 0; j < groups && users > 0; ++j) {
    if (membersOfGroup_[j].empty()) {
      // A groupOfNames must have a member, so a group nobody drew gets one: with 10 users, group
      // 12 goes to user 2. That user then has more than groupsPerUser groups. Both tables are
      // changed together, as member and memberOf are written from them separately.
      membersOfGroup_[j].push_back(j % users);
      groupsOfUser_[j % users].push_back(j);
    }
  }
}

int LdifGenerator::entryCount() const {
  // The 3 stands for the suffix and two containers; the Active Directory profile has a single
  // container, hence the 1 taken off. With 10 users, 4 groups, a reader, a chain of 3 and the
  // loop, the count is 23, or 22 for that profile. It must follow any change to what ldif()
  // writes; the awkward entries are not in it.
  return 3 + (options_.readerAccount ? 1 : 0) + (options_.writerAccount ? 1 : 0) +
         static_cast<int>(groupsOfUser_.size() + membersOfGroup_.size()) + options_.nestDepth +
         (options_.groupLoop ? 2 : 0) - (options_.schema == DirectorySchema::kAd ? 1 : 0);
}

std::string LdifGenerator::userName(int i) { return numbered("user", i); }
std::string LdifGenerator::groupName(int j) { return numbered("group", j); }
std::string LdifGenerator::nestedGroupName(int k) { return "nest" + std::to_string(k); }
std::string LdifGenerator::loopGroupName(int k) { return "loop" + std::to_string(k); }

// After the plain groups' ids, so that no chain length or group count makes two groups share one.
uint32_t LdifGenerator::nestedGidNumber(int k) const {
  return gidNumber(static_cast<int>(membersOfGroup_.size()) + k);
}
// The loop's two groups come after the chain. With 4 plain groups (0 to 3) and a chain of 3, the
// chain takes numbers 5 to 7 and the loop 8 and 9, as k starts at 1 in both.
uint32_t LdifGenerator::loopGidNumber(int k) const {
  return nestedGidNumber(options_.nestDepth + k);
}

std::string LdifGenerator::password(int i) const {
  // A shared password replaces the per-user one for all; otherwise user 42 has "secret-user00042".
  return options_.sharedPassword.empty() ? "secret-" + userName(i) : options_.sharedPassword;
}

std::string LdifGenerator::peopleDn() const {
  return (options_.schema == DirectorySchema::kAd ? "cn=Users," : "ou=people,") + options_.suffix;
}

std::string LdifGenerator::groupsDn() const {
  // The Active Directory profile keeps groups in the same container as users, so their cn values
  // must differ; "Test User 7" and "group00007" do.
  return (options_.schema == DirectorySchema::kAd ? "cn=Users," : "ou=groups,") + options_.suffix;
}

std::string LdifGenerator::userDn(int i) const {
  if (options_.schema == DirectorySchema::kAd) {
    // The login name is not part of this DN, so a client has to search for the user instead of
    // composing the DN from the name.
    return "cn=Test User " + std::to_string(i) + "," + peopleDn();
  }
  return "uid=" + userName(i) + "," + peopleDn();
}

std::string LdifGenerator::groupDn(int j) const { return "cn=" + groupName(j) + "," + groupsDn(); }
std::string LdifGenerator::nestedGroupDn(int k) const {
  return "cn=" + nestedGroupName(k) + "," + groupsDn();
}
std::string LdifGenerator::loopGroupDn(int k) const {
  return "cn=" + loopGroupName(k) + "," + groupsDn();
}

std::string LdifGenerator::userSid(int i) const {
  return options_.domainSid + "-" + std::to_string(1100 + i);
}
std::string LdifGenerator::groupSid(int j) const {
  // Continues after the users' numbers: with 10 users they hold 1100 to 1109 and group 0 gets
  // 1110. writeAd() goes on from there for the chain and loop groups.
  return options_.domainSid + "-" + std::to_string(1100 + options_.users + j);
}

std::string LdifGenerator::hashed(const std::string& password) const {
  // The stored value is then the password itself, which the caller writes to userPassword as it
  // stands.
  if (options_.passwords == PasswordStorage::kCleartext) return password;
  // The salt is a function of the seed and the password (FNV-1a, then splitmix64's mixer): the
  // data must not change between runs of one seed, and nothing here is secret.
  uint64_t z = 14695981039346656037ULL ^ options_.seed;
  for (const char c : password) z = (z ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return sshaPassword(password, z ^ (z >> 31));
}

std::string LdifGenerator::ldif() const {
  std::string out;
  out.reserve(600 * static_cast<size_t>(options_.users) + 200 * membersOfGroup_.size() * 4 + 4096);
  // Only a non-empty SID makes writeSuffix() write the root as a domain, so the other profiles
  // pass none.
  writeSuffix(&out, options_.suffix,
              options_.schema == DirectorySchema::kAd ? options_.domainSid : std::string());
  if (options_.schema == DirectorySchema::kAd) {
    // One container serves both kinds of entry, since peopleDn() and groupsDn() are the same here.
    out.append(
        LdifEntry(peopleDn()).add("objectClass", "organizationalRole").add("cn", "Users").text());
  } else {
    for (const char* ou : {"people", "groups"}) {
      out.append(LdifEntry(std::string("ou=") + ou + "," + options_.suffix)
                     .add("objectClass", "organizationalUnit")
                     .add("ou", ou)
                     .text());
    }
  }
  if (options_.readerAccount) {
    // The cn given here must match the RDN that readerDn() puts in front of the suffix.
    writeAccount(&out, readerDn(options_.suffix), "reader", hashed(kReaderPassword));
  }
  if (options_.writerAccount) {
    writeAccount(&out, writerDn(options_.suffix), "writer", hashed(kWriterPassword));
  }
  if (options_.schema == DirectorySchema::kAd) {
    writeAd(&out);
  } else {
    // Serves both POSIX profiles; the differences between them are decided inside.
    writeRfc2307(&out);
  }
  return out;
}

bool LdifGenerator::writeFile(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string text = ldif();
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the state is tested, so that an error in flushing the last bytes is reported
  // too. If the file could not be opened, the stream has failed from the start and the result is
  // false.
  file.close();
  return static_cast<bool>(file);
}

void LdifGenerator::writeRfc2307(std::string* out) const {
  const bool bis = options_.schema == DirectorySchema::kRfc2307bis;
  // Hashed once and reused for all users, which saves one hash per entry in a large directory.
  // Empty means that each user gets the hash of its own password.
  const std::string sharedHash =
      options_.sharedPassword.empty() ? "" : hashed(options_.sharedPassword);
  const int users = static_cast<int>(groupsOfUser_.size());
  for (int i = 0; i < users; ++i) {
    const std::string uid = userName(i);
    const std::string n = std::to_string(i);
    // The first group drawn serves as the primary group; a user with no group gets 20000.
    const uint32_t gid = groupsOfUser_[i].empty() ? 20000u : gidNumber(groupsOfUser_[i][0]);
    out->append(LdifEntry(userDn(i))
                    .add("objectClass", "inetOrgPerson")
                    .add("objectClass", "posixAccount")
                    .add("objectClass", "shadowAccount")
                    .add("uid", uid)
                    .add("cn", "Test User " + n)
                    .add("sn", "User" + n)
                    .add("givenName", "Test")
                    .add("displayName", "Test User " + n)
                    .add("mail", uid + "@example.test")
                    .add("uidNumber", std::to_string(uidNumber(i)))
                    .add("gidNumber", std::to_string(gid))
                    .add("homeDirectory", "/home/" + uid)
                    .add("loginShell", "/bin/bash")
                    .add("gecos", "Test User " + n)
                    .add("userPassword", sharedHash.empty() ? hashed(password(i)) : sharedHash)
                    .text());
  }
  for (size_t j = 0; j < membersOfGroup_.size(); ++j) {
    const int g = static_cast<int>(j);
    LdifEntry entry(groupDn(g));
    // In this profile groupOfNames is the structural class and posixGroup is added to it; in the
    // other one posixGroup stands alone.
    if (bis) entry.add("objectClass", "groupOfNames");
    entry.add("objectClass", "posixGroup")
        .add("cn", groupName(g))
        .add("gidNumber", std::to_string(gidNumber(g)))
        .add("description", "Test group " + std::to_string(g));
    for (const int i : membersOfGroup_[j]) {
      // The profiles differ in what a member is: a full DN here, a bare login name below.
      if (bis) {
        entry.add("member", userDn(i));
      } else {
        entry.add("memberUid", userName(i));
      }
    }
    out->append(entry.text());
  }
  // groupOfNames needs a member: the service account stands in when there are no users.
  const std::string filler = readerDn(options_.suffix);
  const int d = options_.nestDepth;
  // Each level holds only the next: nest1 contains nest2, and so on down to the last, which holds
  // users 0 to 2. Those users are in nest1 only for a client that follows the whole chain.
  for (int k = 1; k <= d; ++k) {
    LdifEntry entry(nestedGroupDn(k));
    entry.add("objectClass", "groupOfNames");
    // Without the bis schema posixGroup is structural and cannot stand beside groupOfNames, so the
    // chain has no gidNumber there.
    if (bis) {
      entry.add("objectClass", "posixGroup").add("gidNumber", std::to_string(nestedGidNumber(k)));
    }
    entry.add("cn", nestedGroupName(k))
        .add("description",
             "nested chain, level " + std::to_string(k) + " of " + std::to_string(d));
    if (k < d) {
      entry.add("member", nestedGroupDn(k + 1));
    } else if (users == 0) {
      entry.add("member", filler);
    } else {
      for (int i = 0; i < std::min(3, users); ++i) entry.add("member", userDn(i));
    }
    out->append(entry.text());
  }
  if (options_.groupLoop) {
    for (int k = 1; k <= 2; ++k) {
      LdifEntry entry(loopGroupDn(k));
      entry.add("objectClass", "groupOfNames");
      if (bis) {
        entry.add("objectClass", "posixGroup").add("gidNumber", std::to_string(loopGidNumber(k)));
      }
      // 3 - k names the other of the two, so each group contains the other and a client that does
      // not remember visited groups would go round forever.
      entry.add("cn", loopGroupName(k))
          .add("description", "group loop")
          .add("member", loopGroupDn(3 - k));
      // User 3 is the first one outside the chain, whose users are 0 to 2, so chain and loop can
      // be tested apart.
      if (k == 2 && users > 3) entry.add("member", userDn(3));
      out->append(entry.text());
    }
  }
}

void LdifGenerator::writeAd(std::string* out) const {
  const int users = static_cast<int>(groupsOfUser_.size());
  const int groups = static_cast<int>(membersOfGroup_.size());
  const int d = options_.nestDepth;
  const std::string sharedHash =
      options_.sharedPassword.empty() ? "" : hashed(options_.sharedPassword);
  // memberOf as a domain stores it: every group that lists the entry.
  std::vector<std::vector<std::string>> userMemberOf(users);
  for (int i = 0; i < users; ++i) {
    for (const int j : groupsOfUser_[i]) userMemberOf[i].push_back(groupDn(j));
  }
  // Only the last level lists users directly, so only that one appears in their memberOf; the
  // levels above must be found through the groups. Without a chain there is no such group to name.
  if (d > 0) {
    for (int i = 0; i < std::min(3, users); ++i) userMemberOf[i].push_back(nestedGroupDn(d));
  }
  if (options_.groupLoop && users > 3) userMemberOf[3].push_back(loopGroupDn(2));

  for (int i = 0; i < users; ++i) {
    const std::string name = userName(i);
    const std::string n = std::to_string(i);
    LdifEntry entry(userDn(i));
    entry.add("objectClass", "user");
    // POSIX attributes are optional in this profile; without them a client has only the objectSid
    // to derive ids from.
    if (options_.adPosix) {
      const uint32_t gid = groupsOfUser_[i].empty() ? 20000u : gidNumber(groupsOfUser_[i][0]);
      entry.add("objectClass", "posixAccount")
          .add("uid", name)
          .add("uidNumber", std::to_string(uidNumber(i)))
          .add("gidNumber", std::to_string(gid))
          .add("homeDirectory", "/home/" + name);
    }
    entry.add("cn", "Test User " + n)
        .add("sn", "User" + n)
        .add("displayName", "Test User " + n)
        .add("mail", name + "@example.test")
        .add("sAMAccountName", name)
        .add("userPrincipalName", name + "@example.test")
        .addBinary("objectSid", sidBytes(userSid(i)))
        .add("userAccountControl", "512")
        .add("primaryGroupID", "513")
        .add("userPassword", sharedHash.empty() ? hashed(password(i)) : sharedHash);
    for (const std::string& g : userMemberOf[i]) entry.add("memberOf", g);
    out->append(entry.text());
  }
  for (int j = 0; j < groups; ++j) {
    LdifEntry entry(groupDn(j));
    entry.add("objectClass", "group");
    if (options_.adPosix) {
      entry.add("objectClass", "posixGroup").add("gidNumber", std::to_string(gidNumber(j)));
    }
    entry.add("cn", groupName(j))
        .add("sAMAccountName", groupName(j))
        .add("description", "Test group " + std::to_string(j))
        .add("groupType", "-2147483646")
        .addBinary("objectSid", sidBytes(groupSid(j)));
    for (const int i : membersOfGroup_[j]) entry.add("member", userDn(i));
    out->append(entry.text());
  }
  // The next free number for a SID: with 10 users and 4 groups it starts at 1114.
  int rid = 1100 + users + groups;
  // Writes one chain or loop group and takes the next number, so the order of the calls decides
  // which group has which SID. Both link directions are passed in and have to agree with those of
  // the other groups.
  const auto group = [&](const std::string& dn, const std::string& name,
                         const std::string& description, const std::vector<std::string>& members,
                         const std::vector<std::string>& memberOf) {
    LdifEntry entry(dn);
    entry.add("objectClass", "group")
        .add("cn", name)
        .add("sAMAccountName", name)
        .add("groupType", "-2147483646")
        .addBinary("objectSid", sidBytes(options_.domainSid + "-" + std::to_string(rid++)))
        .add("description", description);
    for (const std::string& m : members) entry.add("member", m);
    for (const std::string& g : memberOf) entry.add("memberOf", g);
    out->append(entry.text());
  };
  for (int k = 1; k <= d; ++k) {
    std::vector<std::string> members;
    if (k < d) {
      members.push_back(nestedGroupDn(k + 1));
    } else {
      // With no users the last level stays empty; the filler member of writeRfc2307() is not used
      // here.
      for (int i = 0; i < std::min(3, users); ++i) members.push_back(userDn(i));
    }
    std::vector<std::string> memberOf;
    // The reverse of the member link above: nest2 lists nest1, and nest1, the top of the chain,
    // lists none.
    if (k > 1) memberOf.push_back(nestedGroupDn(k - 1));
    group(nestedGroupDn(k), nestedGroupName(k),
          "nested chain, level " + std::to_string(k) + " of " + std::to_string(d), members,
          memberOf);
  }
  if (options_.groupLoop) {
    for (int k = 1; k <= 2; ++k) {
      std::vector<std::string> members = {loopGroupDn(3 - k)};
      if (k == 2 && users > 3) members.push_back(userDn(3));
      // The other loop group is both a member and a parent, so the cycle shows in either
      // direction.
      group(loopGroupDn(k), loopGroupName(k), "group loop", members, {loopGroupDn(3 - k)});
    }
  }
}

// --- awkward entries ---

std::vector<std::string> awkwardUserNames() {
  // awkwardLdif() derives ids from the position in this list, so a new name inserted in the middle
  // shifts those of the names after it.
  return {AwkwardNames::kFilterChars, AwkwardNames::kDnChars, AwkwardNames::kLeadingHash,
          AwkwardNames::kUtf8, AwkwardNames::kNoPosixId};
}

std::string awkwardPassword(const std::string& name) { return "secret-" + name; }

std::string awkwardUserDn(const LdifGenerator& generator, const std::string& name) {
  const bool ad = generator.options().schema == DirectorySchema::kAd;
  // The name is escaped for the DN only; the attribute in the entry holds it as it is.
  return (ad ? "cn=" : "uid=") + escapeDnValue(name) + "," + generator.peopleDn();
}

std::string awkwardGroupDn(const LdifGenerator& generator, const std::string& name) {
  return "cn=" + escapeDnValue(name) + "," + generator.groupsDn();
}

// Holds no containers of its own: the entries hang below peopleDn() and groupsDn(), which the
// generator's ldif() writes, so that text has to be loaded first.
std::string awkwardLdif(const LdifGenerator& generator) {
  const LdifOptions& o = generator.options();
  const DirectorySchema schema = o.schema;
  const bool ad = schema == DirectorySchema::kAd;
  const std::vector<std::string> names = awkwardUserNames();
  std::string out;
  std::vector<std::string> memberDns, memberUids;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    // One user lacks the numeric ids and the SID on purpose, as an account that a client can find
    // but not map.
    const bool posix = name != AwkwardNames::kNoPosixId;
    const std::string dn = awkwardUserDn(generator, name);
    LdifEntry entry(dn);
    if (ad) {
      entry.add("objectClass", "user");
      // Here uid comes along with posixAccount only; the login name is always in sAMAccountName.
      if (posix && o.adPosix) entry.add("objectClass", "posixAccount").add("uid", name);
    } else {
      entry.add("objectClass", "inetOrgPerson");
      if (posix) entry.add("objectClass", "posixAccount");
      entry.add("uid", name);
    }
    entry.add("cn", name).add("sn", "Awkward " + name).add("displayName", "Awkward " + name);
    if (ad) {
      entry.add("sAMAccountName", name);
      if (posix) {
        // The first four names get 5000 to 5003 and the group below 5100. They stay clear of the
        // generator's own numbers as long as it gives out no more than 3900 from 1100 on.
        entry.addBinary("objectSid", sidBytes(o.domainSid + "-" + std::to_string(5000 + k)));
      }
    }
    if (posix && (!ad || o.adPosix)) {
      // All share the primary group 25000, which is the gidNumber of the group written below. The
      // home directory uses the index, so that no awkward character gets into a path.
      entry.add("uidNumber", std::to_string(15000 + k))
          .add("gidNumber", "25000")
          .add("homeDirectory", "/home/awkward" + std::to_string(k));
    }
    // Stored in the clear whatever storage the options choose for the regular users.
    entry.add("userPassword", awkwardPassword(name));
    if (ad) entry.add("memberOf", awkwardGroupDn(generator, AwkwardNames::kGroup));
    out += entry.text();
    memberDns.push_back(dn);
    // memberUid has an ASCII-only syntax, so a server would reject the UTF-8 name; that user is
    // left out of the list and belongs to the group by its gidNumber alone.
    if (name != AwkwardNames::kUtf8) memberUids.push_back(name);
  }

  LdifEntry group(awkwardGroupDn(generator, AwkwardNames::kGroup));
  if (ad) {
    group.add("objectClass", "group");
    if (o.adPosix) group.add("objectClass", "posixGroup");
  } else {
    if (schema == DirectorySchema::kRfc2307bis) group.add("objectClass", "groupOfNames");
    group.add("objectClass", "posixGroup");
  }
  group.add("cn", AwkwardNames::kGroup).add("description", "awkward names");
  if (ad) {
    group.add("sAMAccountName", AwkwardNames::kGroup)
        .addBinary("objectSid", sidBytes(o.domainSid + "-5100"));
  }
  if (!ad || o.adPosix) group.add("gidNumber", "25000");
  // Names for the plain profile, where posixGroup has no member attribute; the other two list all
  // the users by DN, the one without ids included.
  if (schema == DirectorySchema::kRfc2307) {
    for (const std::string& m : memberUids) group.add("memberUid", m);
  } else {
    for (const std::string& m : memberDns) group.add("member", m);
  }
  out += group.text();

  LdifEntry plain(awkwardGroupDn(generator, AwkwardNames::kGroupNoPosixId));
  plain.add("objectClass", ad ? "group" : "groupOfNames")
      .add("cn", AwkwardNames::kGroupNoPosixId)
      .add("description", "no gidNumber, no objectSid");
  if (ad) plain.add("sAMAccountName", AwkwardNames::kGroupNoPosixId);
  // groupOfNames may not be empty, so the first awkward user serves as the one member.
  plain.add("member", memberDns.front());
  out += plain.text();
  return out;
}

}  // namespace qor_test
