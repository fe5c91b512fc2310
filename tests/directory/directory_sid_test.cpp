// The SID rule of directory realms: which SID an entry has, the own domain from ownId, and the
// way back from a SID to a POSIX id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/directory_sid.h"
#include "tests/directory/fake_directory.h"

namespace {

using fake_directory::entry;

// Checks DirectorySidRule in both directions: from a directory entry to its SID through judge and
// sidOf, and from a SID back to a POSIX id through posixIdOf. Each test builds its own rule from
// the fixed bytes 00..0f, so the realm's own domain is the same throughout. setDirectoryDomain
// adds a second domain from which stored SIDs are accepted, and the tests with and without it show
// what it changes. Most expected SIDs are put together from the rule's own domain text and a RID,
// which leaves the derivation of the domain itself to one test with literal numbers.
QORGUID ownId() {
  QORGUID::Bytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return QORGUID(QORGUIDBase(bytes));
}

// An objectSid is held in binary form while a sambaSID is text, so test entries need this
// conversion for the first attribute only.
std::string binarySid(const std::string& text) {
  QORSID sid;
  EXPECT_EQ(0, QORSID::fromString(text, &sid));
  return sid.toBinary();
}

// The literal pins the derivation: the digest starts with the bytes be 45 cb 26, read as
// 0x26cb45be = 650855870. The other tests take the domain from the rule and would follow a changed
// derivation unnoticed.
TEST(DirectorySid, TheDomainIsTheFirstTwelveBytesOfSha256OverOwnId) {
  // SHA-256 of the bytes 00..0f, its first 12 bytes as three little-endian numbers.
  EXPECT_EQ("S-1-5-21-650855870-3191258885-2223302333",
            DirectorySidRule(ownId()).domain().toString());
  QORGUID other = ownId();
  other.generate();
  EXPECT_NE(DirectorySidRule(ownId()).domain(), DirectorySidRule(other).domain());
}

// The optional is filled even when parsing fails, which is reported as a test failure, so callers
// may dereference the result directly.
std::optional<QORSID> sidFrom(const std::string& text) {
  QORSID sid;
  EXPECT_EQ(0, QORSID::fromString(text, &sid)) << text;
  return sid;
}

TEST(DirectorySid, ObjectSidThenSambaSidThenThePosixId) {
  DirectorySidRule rule(ownId());
  // Without this domain the stored SIDs of rows a and b would be refused; row b2 needs only the
  // realm's own domain.
  rule.setDirectoryDomain(sidFrom("S-1-5-21-1-2-3"));
  // A user's RID is twice the uidNumber plus 1000, a group's twice the gidNumber plus 1001, so the
  // two never meet: uid 10000 gives 21000, gid 20000 gives 41001. Uid 2147483147 gives 4294967294;
  // the next one would give 4294967296, one more than 32 bits hold.
  const std::string domain = rule.domain().toString();
  const struct {
    DirectoryEntry e;
    // Decides which number counts: row c has both, and as a user it gets its SID from uidNumber.
    bool group;
    std::string sid;  // empty: none
  } cases[] = {
      {entry("a", {{"objectSid", {binarySid("S-1-5-21-1-2-3-1104")}},
                   {"sambaSID", {"S-1-5-21-1-2-3-9"}},
                   {"uidNumber", {"10"}}}),
       false, "S-1-5-21-1-2-3-1104"},
      {entry("b", {{"sambaSID", {"S-1-5-21-1-2-3-1001"}}, {"uidNumber", {"10"}}}), false,
       "S-1-5-21-1-2-3-1001"},
      {entry("b2", {{"sambaSID", {domain + "-77"}}}), false, domain + "-77"},
      {entry("c", {{"uidNumber", {"10000"}}, {"gidNumber", {"20000"}}}), false, domain + "-21000"},
      {entry("d", {{"gidNumber", {"20000"}}}), true, domain + "-41001"},
      {entry("e", {{"gidNumber", {"0"}}}), true, domain + "-1001"},
      {entry("f", {{"uidNumber", {"2147483147"}}}), false, domain + "-4294967294"},
      // Malformed values count as absent, never as another SID.
      {entry("g", {{"objectSid", {"\x01\x05garbage"}}, {"uidNumber", {"7"}}}), false,
       domain + "-1014"},
      {entry("h", {{"sambaSID", {"S-1-x"}}, {"uidNumber", {"7"}}}), false, domain + "-1014"},
      {entry("i", {{"uidNumber", {"2147483148"}}}), false, ""},  // the RID would not fit
      {entry("j", {{"uidNumber", {"-1"}}}), false, ""},
      {entry("k", {{"uidNumber", {"12a"}}}), false, ""},
      {entry("l", {{"uidNumber", {"99999999999"}}}), false, ""},
      {entry("m", {{"cn", {"no ids"}}}), false, ""},
      {entry("n", {{"uidNumber", {"10"}}}), true, ""},  // a group needs a gidNumber
  };
  for (const auto& c : cases) {
    const DirectorySidRule::Judgement judged = rule.judge(c.e, c.group);
    // An entry without a usable SID or id is not refused; it merely has no SID.
    EXPECT_FALSE(judged.refused) << c.e.dn;
    EXPECT_EQ(c.sid, judged.sid ? judged.sid->toString() : "") << c.e.dn;
    EXPECT_EQ(judged.sid, rule.sidOf(c.e, c.group)) << c.e.dn;
  }
}

// A stored SID outside the realm's domains refuses the entry, whatever POSIX id it also has;
// without a directory domain only the realm's own domain is left.
TEST(DirectorySid, StoredSidsOutsideTheRealmsDomainsRefuseTheEntry) {
  DirectorySidRule rule(ownId());
  rule.setDirectoryDomain(sidFrom("S-1-5-21-1-2-3"));
  const std::string domain = rule.domain().toString();
  // Several texts miss the accepted form by one feature: no RID after the domain, a sub-authority
  // too many or too few, 22 in place of 21, or authority 3 in place of 5.
  for (const std::string& text : std::vector<std::string>{
           "S-1-5-18", "S-1-5-32-544", "S-1-22-1-0", "S-1-22-2-0", "S-1-1-0", "S-1-5-11",
        "S-1-9-1-2-3-4", "S-1-5-21-7-8-9-500", "S-1-5-21-1-2-3", "S-1-5-21-1-2-3-4-500",
        "S-1-5-21-1-2-500", "S-1-5-22-1-2-3-500", "S-1-3-21-1-2-3-500", domain,
        domain + "-1-2"}) {
    // Both attributes are tried with valid POSIX numbers beside them, so a fall back to the number
    // would show up as an entry that is not refused.
    for (const bool samba : {false, true}) {
      const DirectoryEntry e =
          samba ? entry("s", {{"sambaSID", {text}}, {"uidNumber", {"10"}}, {"gidNumber", {"10"}}})
                : entry("o", {{"objectSid", {binarySid(text)}}, {"uidNumber", {"10"}},
                              {"gidNumber", {"10"}}});
      for (const bool group : {false, true}) {
        const DirectorySidRule::Judgement judged = rule.judge(e, group);
        EXPECT_TRUE(judged.refused) << text << (samba ? " sambaSID" : " objectSid");
        // A refused judgement still carries the offending SID, whereas sidOf returns nothing for
        // the same entry.
        ASSERT_TRUE(judged.sid) << text;
        EXPECT_EQ(text, judged.sid->toString());
        EXPECT_FALSE(rule.sidOf(e, group)) << text;
        EXPECT_FALSE(rule.mayClaim(*judged.sid)) << text;
      }
    }
  }
  // The SID accepted in row a above is refused here, because no directory domain was set.
  DirectorySidRule withoutDirectoryDomain(ownId());
  const DirectoryEntry e = entry("a", {{"objectSid", {binarySid("S-1-5-21-1-2-3-1104")}}});
  EXPECT_TRUE(withoutDirectoryDomain.judge(e, false).refused);
  EXPECT_TRUE(withoutDirectoryDomain.mayClaim(*sidFrom(domain + "-1104")));
}

TEST(DirectorySid, DomainSidsHaveThreeSubAuthoritiesAfterTwentyOne) {
  // The second text puts the largest 32-bit value and zero among the sub-authorities; neither is
  // special.
  for (const std::string text : {"S-1-5-21-1-2-3", "S-1-5-21-4294967295-0-7"}) {
    EXPECT_TRUE(isAccountDomainSid(*sidFrom(text))) << text;
    EXPECT_TRUE(isAccountSid(*sidFrom(text + "-500"))) << text;
  }
  for (const std::string text :
       {"S-1-5-21-1-2", "S-1-5-21-1-2-3-4", "S-1-5-32", "S-1-5-22-1-2-3", "S-1-22-1-2-3"}) {
    EXPECT_FALSE(isAccountDomainSid(*sidFrom(text))) << text;
  }
  EXPECT_FALSE(isAccountDomainSid(QORSID()));
}

TEST(DirectorySid, SidsOfTheOwnDomainLeadBackToTheirPosixIds) {
  const DirectorySidRule rule(ownId());
  // 2147483147 is the largest id that fits for both kinds: its user RID is 4294967294 and its
  // group RID 4294967295.
  for (const uint32_t id : {0u, 1u, 10000u, 2147483147u}) {
    for (const bool group : {false, true}) {
      const std::optional<QORSID> sid = rule.posixSid(group, id);
      ASSERT_TRUE(sid) << id;
      // The RID's parity tells a group from a user, so the way back needs no hint from the caller.
      const auto back = rule.posixIdOf(*sid);
      ASSERT_TRUE(back) << sid->toString();
      EXPECT_EQ(group, back->group);
      EXPECT_EQ(id, back->id);
    }
  }
  const std::string domain = rule.domain().toString();
  // RID 999 lies below the first derived one, 1000 for uid 0. The others are the bare domain, a
  // SID with one part too many, and SIDs of other domains.
  for (const std::string& text :
       {domain + "-999", domain, domain + "-1000-1", std::string("S-1-22-1-1000"),
        std::string("S-1-5-21-1-2-3-1000")}) {
    QORSID sid;
    ASSERT_EQ(0, QORSID::fromString(text, &sid));
    EXPECT_FALSE(rule.posixIdOf(sid)) << text;
  }
}

}  // namespace
