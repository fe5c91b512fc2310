// GUIDs: the text form both ways, the halves and bytes constructors, order and generation.
#include "framework/security/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(GuidText, RoundTripsInCanonicalLowerCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The third case is given in upper case and must be printed in lower case; the others come back
  // exactly as given.
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000010", "00000000-0000-0000-0000-000000000010"},
      {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    QORGUIDBase id;
    ASSERT_EQ(QORGUIDBase::fromString(c.in, &id), 0) << c.in;
    EXPECT_EQ(id.toString(), c.out);
    QORGUIDBase again;
    ASSERT_EQ(QORGUIDBase::fromString(id.toString(), &again), 0);
    EXPECT_EQ(again, id);
  }
}

TEST(GuidText, RefusesMalformedTextAndLeavesOutputAlone) {
  // The last entry needs its length spelled out, since a plain literal would end at the NUL. It
  // has the full 36 characters, so a length check alone would not refuse it.
  const std::string bad[] = {
      "",
      "00112233445566778899aabbccddeeff",        // no dashes
      "{00112233-4455-6677-8899-aabbccddeeff}",  // braces
      " 00112233-4455-6677-8899-aabbccddeeff",   // leading space
      "00112233-4455-6677-8899-aabbccddeeff ",   // trailing space
      "0011223-34455-6677-8899-aabbccddeeff",    // dash one place early
      "00112233-4455-6677-8899-aabbccddeefg",    // not hex
      "00112233-4455-6677-8899+aabbccddeeff",    // wrong separator
      "00112233-4455-6677-8899-aabbccddeef",     // one digit short
      "00112233-4455-6677-8899-aabbccddeeff0",   // one digit long
      std::string("00112233-4455-6677-8899-aabbccddee\0f", 36),
  };
  const QORGUIDBase original(1, 2);
  for (const std::string& text : bad) {
    QORGUIDBase id = original;
    EXPECT_EQ(QORGUIDBase::fromString(text, &id), -1) << text;
    EXPECT_EQ(id, original) << text;
  }
}

TEST(GuidValue, HalvesAndBytesAgree) {
  const QORGUID id(0x0011223344556677ull, 0x8899aabbccddeeffull);
  // The bytes print in order, the most significant of the high half first. A layout with
  // little-endian leading fields would print "33221100-5544-7766" instead.
  EXPECT_EQ(id.toString(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(id.high(), 0x0011223344556677ull);
  EXPECT_EQ(id.low(), 0x8899aabbccddeeffull);
  EXPECT_EQ(QORGUIDBase::fromBytes(id.bytes().data()), id);
}

TEST(GuidValue, EmptyIsNotValid) {
  EXPECT_FALSE(QORGUID().isValid());
  EXPECT_FALSE(QOREID::EID_INVALID.isValid());
  EXPECT_TRUE(QORGUID(0, 1).isValid());
  // Starts non-zero to show that the parse wrote to it. All zeros is well-formed text, so
  // fromString returns 0 and the caller has to ask isValid() separately.
  QORGUIDBase zero(7, 7);
  ASSERT_EQ(QORGUIDBase::fromString("00000000-0000-0000-0000-000000000000", &zero), 0);
  EXPECT_FALSE(zero.isValid());
}

TEST(GuidValue, OrderIsByBytesWithTheFirstByteMostSignificant) {
  // The low half is all ones and still does not count, because the high halves already differ: 1
  // against 2.
  const QORGUID a(0x0000000000000001ull, 0xffffffffffffffffull);
  const QORGUID b(0x0000000000000002ull, 0x0000000000000000ull);
  // Its first byte is 1 where b's is 0. Comparing the halves in little-endian memory order would
  // put c before b.
  const QORGUID c(0x0100000000000000ull, 0x0000000000000000ull);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_FALSE(b < a);
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(a != b);
}

TEST(GuidGenerate, GivesDistinctValidRandomIds) {
  std::set<QORGUID> seen;
  for (int i = 0; i < 64; ++i) {
    QORGUID id;
    ASSERT_EQ(id.generate(), 0);
    EXPECT_TRUE(id.isValid());
    // Random (version 4, RFC 4122 variant) ids.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    // The top two bits must be 10, so this byte lies between 0x80 and 0xBF.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    seen.insert(id);
  }
  // The set drops repeats, so 64 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
