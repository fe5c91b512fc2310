// SIDs: text and binary forms both ways, refusal of bad input, well-known kinds and order.
#include "framework/security/sid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Checks QORSID against fixed tables of text and binary forms, which hexToBytes() turns from
// readable hex into raw bytes. Good forms must convert both ways; bad input must return -1 and
// leave the target SID unchanged. The remaining tests cover invalid values, well-known kinds and
// ordering.
std::string hexToBytes(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte; an odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct Form {
  std::string text;
  std::string binaryHex;  // the Windows layout
};

// The layout is a revision byte, a count of sub-authorities, a 6-byte big-endian authority, then 4
// little-endian bytes per sub-authority. In S-1-5-32-545 the count is 02, 32 is 20000000 and 545
// (0x221) is 21020000, 16 bytes in all. An authority that needs more than 32 bits is printed as 0x
// with 12 hex digits. A SID may have no sub-authorities at all, and at most 15.
const Form kForms[] = {
    {"S-1-5-18", "010100000000000512000000"},
    {"S-1-1-0", "010100000000000100000000"},
    {"S-1-5-32-545", "01020000000000052000000021020000"},
    {"S-1-22-1-1000", "010200000000001601000000e8030000"},
    {"S-1-22-2-4294967295", "010200000000001602000000ffffffff"},
    {"S-1-5", "0100000000000005"},
    {"S-1-4294967295-7", "01010000ffffffff07000000"},
    {"S-1-0x000100000000-1", "010100010000000001000000"},
    {"S-1-0xFFFFFFFFFFFF-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
     "010fffffffffffff"
     "010000000200000003000000040000000500000006000000070000000800000009000000"
     "0a0000000b0000000c0000000d0000000e0000000f000000"},
};

TEST(SidForms, TextAndBinaryRoundTrip) {
  for (const Form& f : kForms) {
    QORSID sid;
    ASSERT_EQ(QORSID::fromString(f.text, &sid), 0) << f.text;
    EXPECT_TRUE(sid.isValid());
    EXPECT_EQ(sid.toString(), f.text);
    const std::string expected = hexToBytes(f.binaryHex);
    EXPECT_EQ(sid.toBinary(), expected) << f.text;

    QORSID fromBytes;
    ASSERT_EQ(fromBytes.fromBinary(expected.data(), expected.size()), 0) << f.text;
    EXPECT_EQ(fromBytes, sid);
    QORSID ownLength;
    // Length 0 tells fromBinary() to work out the size from the count byte.
    ASSERT_EQ(ownLength.fromBinary(expected.data(), 0), 0) << f.text;
    EXPECT_EQ(ownLength, sid);
  }
}

TEST(SidText, ParsingAcceptsOtherSpellingsOfTheSameSid) {
  // toString() gives one canonical spelling whatever was parsed. The last authority is 2^48 - 1,
  // which is too big for 32 bits and so comes out in hex.
  const std::pair<std::string, std::string> cases[] = {
      {"s-1-5-18", "S-1-5-18"},
      {"S-1-0x000000000005-18", "S-1-5-18"},
      {"S-1-0x5-18", "S-1-5-18"},
      {"S-1-281474976710655-1", "S-1-0xFFFFFFFFFFFF-1"},
  };
  for (const auto& c : cases) {
    QORSID sid;
    ASSERT_EQ(QORSID::fromString(c.first, &sid), 0) << c.first;
    EXPECT_EQ(sid.toString(), c.second);
  }
}

TEST(SidText, RefusesMalformedTextAndLeavesOutputAlone) {
  // Several entries sit just past a limit: 4294967296 is 2^32, 281474976710656 is 2^48, and one
  // has 16 sub-authorities. Hex is accepted for the authority but not for a sub-authority. The
  // explicit length in the last entry keeps its NUL, which must not end the parsing early.
  const std::string bad[] = {
      "",
      "S",
      "S-1",
      "S-1-",
      "S-2-5-18",
      "X-1-5-18",
      "S-1-5-",
      "S-1--18",
      "S-1-5--18",
      "S-1-5-18-",
      "-S-1-5-18",
      " S-1-5-18",
      "S-1-5-18 ",
      "S-1-5-+18",
      "S-1-5-0x12",
      "S-1-5-4294967296",
      "S-1-5-99999999999999999999999",
      "S-1-281474976710656-1",
      "S-1-0x1000000000000-1",
      "S-1-0x-1",
      "S-1-0xG-1",
      "S-1-0",  // the empty SID
      "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
      std::string("S-1-5-1\0", 8),
  };
  // Starting from a real SID rather than an empty one makes a failed parse that clears its output
  // visible.
  const QORSID original = QORSID::createWellKnownSID(4);
  for (const std::string& text : bad) {
    QORSID sid = original;
    EXPECT_EQ(QORSID::fromString(text, &sid), -1) << text;
    EXPECT_EQ(sid, original) << text;
  }
}

TEST(SidBinary, RefusesBadBytesAndLeavesSidAlone) {
  struct Case {
    const char* why;
    std::string hex;
    size_t length;  // 0: the SID's own length
  };
  // A given length must equal 8 + 4 * count exactly: a count of 2 needs 16 bytes, so 13 is
  // refused, and a count of 1 needs 12, so 16 is refused too. With length 0 the count must be
  // checked before the sub-authorities are read, since 0xff would mean 1028 bytes from a 12-byte
  // buffer.
  const Case cases[] = {
      {"shorter than a header", "0101000000", 5},
      {"count says more than given", "01020000000000051200000021", 13},
      {"count says less than given", "01010000000000051200000021020000", 16},
      {"other revision", "020100000000000512000000", 12},
      {"more than 15 sub-authorities", "011000000000000500000000", 12},
      {"more than 15, own length", "01ff00000000000500000000", 0},
      {"the empty SID", "0100000000000000", 8},
      {"one byte", "01", 1},
  };
  const QORSID original = QORSID::createWellKnownSID(9);
  for (const Case& c : cases) {
    const std::string bytes = hexToBytes(c.hex);
    QORSID sid = original;
    EXPECT_EQ(sid.fromBinary(bytes.data(), c.length), -1) << c.why;
    EXPECT_EQ(sid, original) << c.why;
  }
  QORSID sid = original;
  EXPECT_EQ(sid.fromBinary(nullptr, 12), -1);
  EXPECT_EQ(sid, original);
}

TEST(SidBinary, OwnLengthIgnoresBytesAfterTheSid) {
  // A count of 1 makes the SID 12 bytes long, so the last four are not read. Passing the full
  // length of 16 would be refused.
  const std::string bytes = hexToBytes("010100000000000512000000ffffffff");
  QORSID sid;
  ASSERT_EQ(sid.fromBinary(bytes.data(), 0), 0);
  EXPECT_EQ(sid.toString(), "S-1-5-18");
}

TEST(SidValue, EmptyHasNoForms) {
  const QORSID empty;
  EXPECT_FALSE(empty.isValid());
  EXPECT_EQ(empty.toBinary(), "");
  EXPECT_EQ(empty.toString(), "");
  // The constructor takes out-of-range parts, but the result is invalid and has no binary form.
  EXPECT_FALSE(QORSID(5, std::vector<uint32_t>(16, 1)).isValid());
  EXPECT_FALSE(QORSID(QORSID::kMaxAuthority + 1, {1}).isValid());
  EXPECT_EQ(QORSID(5, std::vector<uint32_t>(16, 1)).toBinary(), "");
}

TEST(SidWellKnown, EachKindIsItsSidAndNoOther) {
  const std::pair<int, std::string> table[] = {
      {1, "S-1-1-0"},  {2, "S-1-2-0"},       {3, "S-1-5-11"},
      {4, "S-1-5-18"}, {9, "S-1-5-32-545"}, {10, "S-1-5-32-546"},
  };
  for (const auto& entry : table) {
    const QORSID sid = QORSID::createWellKnownSID(entry.first);
    EXPECT_EQ(sid.toString(), entry.second);
    for (const auto& other : table) {
      EXPECT_EQ(sid.isWellKnownSID(other.first), other.first == entry.first)
          << entry.second << " as kind " << other.first;
    }
  }
  EXPECT_FALSE(QORSID::createWellKnownSID(0).isValid());
  EXPECT_FALSE(QORSID::createWellKnownSID(77).isValid());
  // Creating an unknown kind gives an invalid SID, so merely comparing against the created SID
  // could wrongly match an empty one.
  EXPECT_FALSE(QORSID().isWellKnownSID(77));
  QORSID unixUser;
  // Ends in 18 like kind 4 (S-1-5-18), but under another authority.
  ASSERT_EQ(QORSID::fromString("S-1-22-1-18", &unixUser), 0);
  EXPECT_FALSE(unixUser.isWellKnownSID(4));
}

TEST(SidValue, OrdersByAuthorityThenSubAuthorities) {
  // Numbers are compared by value, so authority 22 comes after 5. A SID that is the start of
  // another sorts first, and S-1-5-32-546 precedes S-1-5-33 because the first difference decides.
  const char* ascending[] = {"S-1-1-0", "S-1-5", "S-1-5-18", "S-1-5-32", "S-1-5-32-545",
                             "S-1-5-32-546", "S-1-5-33", "S-1-22-1-5"};
  std::vector<QORSID> sids;
  for (const char* text : ascending) {
    QORSID sid;
    ASSERT_EQ(QORSID::fromString(text, &sid), 0) << text;
    sids.push_back(sid);
  }
  for (size_t i = 0; i + 1 < sids.size(); ++i) {
    EXPECT_TRUE(sids[i] < sids[i + 1]) << ascending[i];
    EXPECT_FALSE(sids[i + 1] < sids[i]) << ascending[i];
    EXPECT_FALSE(sids[i] < sids[i]);
  }
  // Filled in descending order, so the set itself has to do the sorting.
  const std::set<QORSID> set(sids.rbegin(), sids.rend());
  EXPECT_EQ(set.begin()->toString(), "S-1-1-0");
}

}  // namespace
