// The SID rule of directory realms: which SID an entry has, the own domain from ownId, and the
// way back from a SID to a POSIX id.
#include <gtest/gtest.h>

#include <string>

#include "directory/directory_sid.h"
#include "tests/directory/fake_directory.h"

namespace {

using fake_directory::entry;

QORGUID ownId() {
  QORGUID::Bytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  return QORGUID(QORGUIDBase(bytes));
}

std::string binarySid(const std::string& text) {
  QORSID sid;
  EXPECT_EQ(0, QORSID::fromString(text, &sid));
  return sid.toBinary();
}

TEST(DirectorySid, TheDomainIsTheFirstTwelveBytesOfSha256OverOwnId) {
  // SHA-256 of the bytes 00..0f, its first 12 bytes as three little-endian numbers.
  EXPECT_EQ("S-1-5-21-650855870-3191258885-2223302333",
            DirectorySidRule(ownId()).domain().toString());
  QORGUID other = ownId();
  other.generate();
  EXPECT_NE(DirectorySidRule(ownId()).domain(), DirectorySidRule(other).domain());
}

TEST(DirectorySid, ObjectSidThenSambaSidThenThePosixId) {
  const DirectorySidRule rule(ownId());
  const std::string domain = rule.domain().toString();
  const struct {
    DirectoryEntry e;
    bool group;
    std::string sid;  // empty: none
  } cases[] = {
      {entry("a", {{"objectSid", {binarySid("S-1-5-21-1-2-3-1104")}},
                   {"sambaSID", {"S-1-5-21-9-9-9-9"}},
                   {"uidNumber", {"10"}}}),
       false, "S-1-5-21-1-2-3-1104"},
      {entry("b", {{"sambaSID", {"S-1-5-21-9-9-9-1001"}}, {"uidNumber", {"10"}}}), false,
       "S-1-5-21-9-9-9-1001"},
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
    const std::optional<QORSID> sid = rule.sidOf(c.e, c.group);
    EXPECT_EQ(c.sid, sid ? sid->toString() : "") << c.e.dn;
  }
}

TEST(DirectorySid, SidsOfTheOwnDomainLeadBackToTheirPosixIds) {
  const DirectorySidRule rule(ownId());
  for (const uint32_t id : {0u, 1u, 10000u, 2147483147u}) {
    for (const bool group : {false, true}) {
      const std::optional<QORSID> sid = rule.posixSid(group, id);
      ASSERT_TRUE(sid) << id;
      const auto back = rule.posixIdOf(*sid);
      ASSERT_TRUE(back) << sid->toString();
      EXPECT_EQ(group, back->group);
      EXPECT_EQ(id, back->id);
    }
  }
  const std::string domain = rule.domain().toString();
  for (const std::string& text :
       {domain + "-999", domain, domain + "-1000-1", std::string("S-1-22-1-1000"),
        std::string("S-1-5-21-1-2-3-1000")}) {
    QORSID sid;
    ASSERT_EQ(0, QORSID::fromString(text, &sid));
    EXPECT_FALSE(rule.posixIdOf(sid)) << text;
  }
}

}  // namespace
