// Local SIDs: the documented encoding round-trips and never overlaps Unix account SIDs.
#include "framework/security/local_sid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how a local SID packs an environment id, a principal type and a numeric id into one SID
// under authority 9, and how it is taken apart again. Each test builds a QORLocalSID from its
// parts or from a QORSID and reads the getters back. A SID of another shape must read as kUnknown
// with EID_INVALID, while getSID() still returns it as given.
const QOREID kEnv(QORGUIDBase(0x0011223344556677ull, 0x8899aabbccddeeffull));

TEST(LocalSid, EncodingIsTheDocumentedOne) {
  const QORLocalSID local(1000, QORLocalSID::kUser, kEnv);
  // The two 64-bit halves of kEnv become four 32-bit numbers, high word first: 0x00112233 is
  // 1122867 and 0x44556677 is 1146447479. The type (1 for kUser) and the id follow.
  EXPECT_EQ(local.getSID().toString(),
            "S-1-9-1122867-1146447479-2291772091-3437096703-1-1000");
}

TEST(LocalSid, RoundTripsThroughSidAndItsForms) {
  QOREID random;
  ASSERT_EQ(random.generate(), 0);
  struct Case {
    uint32_t id;
    int type;
    QOREID eid;
  };
  // The ids run up to the largest 32-bit value, and even EID_INVALID must survive as an
  // environment.
  const Case cases[] = {
      {0, QORLocalSID::kUser, kEnv},         {1000, QORLocalSID::kGroup, kEnv},
      {4294967295u, QORLocalSID::kSecondUser, kEnv}, {42, QORLocalSID::kUser, random},
      {7, QORLocalSID::kGroup, QOREID::EID_INVALID},
  };
  for (const Case& c : cases) {
    const QORLocalSID made(c.id, c.type, c.eid);
    ASSERT_TRUE(made.getSID().isValid());
    QORSID viaText;
    ASSERT_EQ(QORSID::fromString(made.getSID().toString(), &viaText), 0);
    QORSID viaBytes;
    const std::string bytes = made.getSID().toBinary();
    ASSERT_EQ(viaBytes.fromBinary(bytes.data(), bytes.size()), 0);
    for (const QORSID& sid : {made.getSID(), viaText, viaBytes}) {
      const QORLocalSID back(sid);
      EXPECT_EQ(back.getEID(), c.eid);
      EXPECT_EQ(back.getPrincipalType(), c.type);
      EXPECT_EQ(back.getId(), c.id);
      EXPECT_EQ(back.getSID(), made.getSID());
    }
  }
}

TEST(LocalSid, OtherSidsHaveNoEnvironment) {
  const char* others[] = {
      "S-1-22-1-1000",                          // Unix user
      "S-1-22-2-1000",                          // Unix group
      "S-1-5-18",
      "S-1-9-1-2-3-4-1",                        // too few parts
      "S-1-9-1-2-3-4-1-5-6",                    // too many parts
      "S-1-9-1-2-3-4-0-5",                      // type 0
      "S-1-9-1-2-3-4-4-5",                      // type beyond the known ones
      "S-1-9-1-2-3-4-4294967295-5",
      "S-1-22-1122867-1146447479-2291772091-3437096703-1-1000",
  };
  // All of these parse as SIDs, so the rejection comes from QORLocalSID. The last has the right
  // six parts but authority 22 instead of 9.
  for (const char* text : others) {
    QORSID sid;
    ASSERT_EQ(QORSID::fromString(text, &sid), 0) << text;
    const QORLocalSID local(sid);
    EXPECT_EQ(local.getEID(), QOREID::EID_INVALID) << text;
    EXPECT_EQ(local.getPrincipalType(), QORLocalSID::kUnknown) << text;
    EXPECT_EQ(local.getSID(), sid) << text;
  }
  EXPECT_EQ(QORLocalSID(QORSID()).getPrincipalType(), QORLocalSID::kUnknown);
}

TEST(LocalSid, UnknownTypeMakesNoSid) {
  for (int type : {0, 4, -1}) {
    const QORLocalSID local(5, type, kEnv);
    EXPECT_FALSE(local.getSID().isValid()) << type;
    EXPECT_EQ(local.getPrincipalType(), QORLocalSID::kUnknown);
    EXPECT_EQ(local.getEID(), QOREID::EID_INVALID);
  }
}

}  // namespace
