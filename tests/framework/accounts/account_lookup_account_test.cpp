// Account lookup by name and by SID against the fixture accounts (nss_wrapper, host "testhost").
#include "framework/accounts/account_lookup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "framework/base/error.h"
#include "framework/security/sid.h"
#include "tests/support/fixture_accounts.h"

namespace {

// Users and groups share authority 22 and differ in the first sub-authority, 1 or 2, so uid 1000
// becomes S-1-22-1-1000 and gid 1000 would become S-1-22-2-1000.
QORSID userSid(uint32_t uid) { return QORSID(22, {1, uid}); }
QORSID groupSid(uint32_t gid) { return QORSID(22, {2, gid}); }

// The use field starts as a domain, a value no test expects, so a successful call that forgets to
// set it is noticed. After a failed call sid, domain and use are not to be relied on.
struct ByName {
  int ok = 0;
  QORSID sid;
  std::string domain;
  uint32_t sidLength = 0;
  uint32_t domainLength = 0;
  QORSidNameUse use = QORSidTypeDomain;
};

// The two sizes set both the real buffers and the lengths passed in. The call overwrites the
// lengths, and the struct keeps what it left there.
ByName lookupName(const char* account, uint32_t sidSize = 64, uint32_t domainSize = 64) {
  ByName r;
  std::vector<unsigned char> sid(sidSize);
  std::vector<char> domain(domainSize);
  r.sidLength = sidSize;
  r.domainLength = domainSize;
  r.ok = LookupAccountNameAU(nullptr, account, sid.data(), &r.sidLength, domain.data(),
                             &r.domainLength, &r.use);
  if (r.ok) {
    // After success sidLength is the number of bytes written, not the buffer size, so only the SID
    // itself is parsed.
    r.sid.fromBinary(sid.data(), r.sidLength);
    r.domain = domain.data();
  }
  return r;
}

struct BySid {
  int ok = 0;
  std::string name;
  std::string domain;
  uint32_t nameLength = 0;
  uint32_t domainLength = 0;
  QORSidNameUse use = QORSidTypeDomain;
};

// The SID comes as raw bytes with their true length, which lets a test pass truncated or altered
// ones that QORSID would not produce.
BySid lookupSid(const std::string& bytes, uint32_t nameSize = 128, uint32_t domainSize = 128) {
  BySid r;
  std::vector<char> name(nameSize);
  std::vector<char> domain(domainSize);
  r.nameLength = nameSize;
  r.domainLength = domainSize;
  r.ok = LookupAccountSidAU(nullptr, bytes.data(), static_cast<uint32_t>(bytes.size()),
                            name.data(), &r.nameLength, domain.data(), &r.domainLength, &r.use);
  if (r.ok) {
    r.name = name.data();
    r.domain = domain.data();
  }
  return r;
}

std::set<std::string> userNames() {
  std::set<std::string> names;
  for (const auto& u : fixture::accounts("passwd")) names.insert(u.name);
  return names;
}

TEST(AccountLookup, EveryFixtureUserRoundTrips) {
  const auto users = fixture::accounts("passwd");
  ASSERT_FALSE(users.empty());
  for (const auto& u : users) {
    const ByName n = lookupName(u.name.c_str());
    ASSERT_TRUE(n.ok) << u.name << ": " << getErrorMessage();
    EXPECT_EQ(n.sid, userSid(u.id)) << u.name;
    EXPECT_EQ(n.sidLength, n.sid.toBinary().size());
    EXPECT_EQ(n.use, QORSidTypeUser);
    EXPECT_EQ(n.domain, "testhost");
    EXPECT_EQ(n.domainLength, 9u);  // the text and its NUL

    // The SID just found is fed back in, so name to SID and SID to name must agree for the same
    // account.
    const BySid s = lookupSid(n.sid.toBinary());
    ASSERT_TRUE(s.ok) << u.name << ": " << getErrorMessage();
    EXPECT_EQ(s.name, u.name);
    // The length returned counts the terminating NUL: "jdoe" gives 5.
    EXPECT_EQ(s.nameLength, u.name.size() + 1);
    EXPECT_EQ(s.domain, "testhost");
    EXPECT_EQ(s.use, QORSidTypeUser);
  }
}

TEST(AccountLookup, EveryFixtureGroupRoundTripsAndAUserWinsItsName) {
  const auto groups = fixture::accounts("group");
  const auto users = userNames();
  ASSERT_FALSE(groups.empty());
  // Without a name shared by both files the user branch below would never run, and the test would
  // pass without checking which one wins.
  ASSERT_EQ(users.count("alice"), 1u);  // alice is a user and a group
  for (const auto& g : groups) {
    // From SID to name there is no ambiguity, since the first sub-authority says group; even alice
    // comes back as a group here.
    const BySid s = lookupSid(groupSid(g.id).toBinary());
    ASSERT_TRUE(s.ok) << g.name << ": " << getErrorMessage();
    EXPECT_EQ(s.name, g.name);
    EXPECT_EQ(s.use, QORSidTypeGroup);

    const ByName n = lookupName(g.name.c_str());
    ASSERT_TRUE(n.ok) << g.name;
    // By name alone the user is preferred, so the SID found has first sub-authority 1 and is not
    // the group's.
    if (users.count(g.name) != 0) {
      EXPECT_EQ(n.use, QORSidTypeUser) << g.name;
      EXPECT_EQ(n.sid.subAuthorities().at(0), 1u) << g.name;
    } else {
      EXPECT_EQ(n.sid, groupSid(g.id)) << g.name;
      EXPECT_EQ(n.use, QORSidTypeGroup) << g.name;
    }
  }
}

TEST(AccountLookup, DomainPartMustBeThisHostInAnyCase) {
  // Both notations are accepted, host\name and name@host, for users and for the group staff. The
  // domain returned is the host name in lower case, however the caller wrote it.
  for (const char* account : {"testhost\\jdoe", "TESTHOST\\jdoe", "TestHost\\jdoe", "jdoe@testhost",
                              "jdoe@TESTHOST", "TESTHOST\\staff"}) {
    const ByName n = lookupName(account);
    EXPECT_TRUE(n.ok) << account << ": " << getErrorMessage();
    EXPECT_EQ(n.domain, "testhost") << account;
  }
  EXPECT_EQ(lookupName("TESTHOST\\jdoe").sid, userSid(1000));
  // The host must match as a whole: a longer name that begins with it fails, and so does an empty
  // part on either side of the separator.
  for (const char* account : {"CORP\\jdoe", "jdoe@CORP", "testhost2\\jdoe", "jdoe@testhost.example",
                              "\\jdoe", "jdoe@", "testhost\\", "@testhost"}) {
    // Cleared on each pass, so the message found afterwards must come from this lookup.
    clearErrorMessage();
    EXPECT_FALSE(lookupName(account).ok) << account;
    EXPECT_FALSE(getErrorMessage().empty()) << account;
  }
}

// Canary bytes past the length given must survive every call.
TEST(AccountLookup, ShortBuffersFailWithoutOverrun) {
  const size_t sidSize = userSid(1003).toBinary().size();  // 16
  struct Case {
    uint32_t sid, domain;
    bool fits;
  };
  // The exact fit is 16 bytes for the SID (8 of header and two sub-authorities of 4) and 9 for
  // "testhost" with its NUL. One byte less in either buffer must fail the call.
  const Case cases[] = {{uint32_t(sidSize), 9, true},  {uint32_t(sidSize - 1), 9, false},
                        {uint32_t(sidSize), 8, false}, {0, 0, false}};
  for (const Case& c : cases) {
    // The buffer is really 32 bytes larger than the length passed in, so a small overrun lands in
    // the canary and is seen by the loops below.
    std::vector<unsigned char> sid(c.sid + 32, 0xAB);
    std::vector<char> domain(c.domain + 32, 'X');
    uint32_t sidLength = c.sid, domainLength = c.domain;
    QORSidNameUse use = QORSidTypeDomain;
    const int ok = LookupAccountNameAU(nullptr, "Administrator", sid.data(), &sidLength,
                                       domain.data(), &domainLength, &use);
    EXPECT_EQ(ok != 0, c.fits) << c.sid << "/" << c.domain;
    // Checking starts at the length passed in; bytes before it may change even when the call
    // fails.
    for (size_t i = c.sid; i < sid.size(); ++i) ASSERT_EQ(sid[i], 0xAB) << i;
    for (size_t i = c.domain; i < domain.size(); ++i) ASSERT_EQ(domain[i], 'X') << i;
    if (!c.fits) {
      EXPECT_FALSE(getErrorMessage().empty());
    }
  }

  const std::string bytes = userSid(1003).toBinary();  // Administrator: 13 characters
  // 14 is the name and its NUL. 13 would hold the letters but no terminator, so it must fail as
  // well. The domain buffer is ample, leaving the name size to decide.
  for (uint32_t size : {14u, 13u, 1u, 0u}) {
    std::vector<char> name(size + 32, 'X');
    std::vector<char> domain(64, 'X');
    uint32_t nameLength = size, domainLength = 64;
    QORSidNameUse use = QORSidTypeDomain;
    const int ok = LookupAccountSidAU(nullptr, bytes.data(), uint32_t(bytes.size()), name.data(),
                                      &nameLength, domain.data(), &domainLength, &use);
    EXPECT_EQ(ok != 0, size == 14u) << size;
    for (size_t i = size; i < name.size(); ++i) ASSERT_EQ(name[i], 'X') << size << " at " << i;
    if (ok) {
      EXPECT_STREQ(name.data(), "Administrator");
    }
  }
}

TEST(AccountLookup, BadNamesAreNotFound) {
  const std::string longName(300, 'j');
  const std::string hugeName(100000, 'j');
  // Here the host part is right, so the failure has to come from the account part.
  const std::string longHost = "testhost\\" + std::string(400, 'j');
  for (const std::string& account :
       {std::string(), std::string("no-such-account"), longName, hugeName, longHost}) {
    clearErrorMessage();
    EXPECT_FALSE(lookupName(account.c_str()).ok) << account.size();
    EXPECT_FALSE(getErrorMessage().empty()) << account.size();
  }
  std::vector<unsigned char> sid(64);
  std::vector<char> domain(64);
  uint32_t sidLength = 64, domainLength = 64;
  QORSidNameUse use;
  // These calls are made directly because lookupName always passes a null system name and its own
  // SID buffer. Each has one bad argument: no account, another system, no SID buffer.
  EXPECT_EQ(LookupAccountNameAU(nullptr, nullptr, sid.data(), &sidLength, domain.data(),
                                &domainLength, &use), 0);
  EXPECT_EQ(LookupAccountNameAU("otherhost", "jdoe", sid.data(), &sidLength, domain.data(),
                                &domainLength, &use), 0);
  EXPECT_EQ(LookupAccountNameAU(nullptr, "jdoe", nullptr, &sidLength, domain.data(),
                                &domainLength, &use), 0);
}

TEST(AccountLookup, BadSidBytesFail) {
  const std::string good = userSid(1000).toBinary();
  std::string revision2 = good;
  // Byte 0 of a binary SID is the revision, where only 1 is valid, and byte 1 is the number of
  // sub-authorities.
  revision2[0] = 2;
  std::string tooMany = good;
  // One more than the 15 sub-authorities a SID may have.
  tooMany[1] = 16;
  std::string claimsMore = good;
  // Three sub-authorities would need 8 + 3 * 4 = 20 bytes, but only 16 are passed.
  claimsMore[1] = 3;  // header says 3 sub-authorities, 2 are there
  const std::vector<std::string> cases = {
      QORSID(5, {18}).toBinary(),           // another authority
      QORSID(22, {3, 1000}).toBinary(),     // neither users nor groups
      QORSID(22, {1}).toBinary(),           // no id
      QORSID(22, {1, 1000, 5}).toBinary(),  // one sub-authority too many
      userSid(4242).toBinary(),             // nobody has that uid
      groupSid(4242).toBinary(),
      good.substr(0, 12),
      good.substr(0, 1),
      revision2,
      tooMany,
      claimsMore,
  };
  // The two shortened cases end inside the SID: 12 bytes lose the second sub-authority, and 1 byte
  // does not even reach the count.
  for (const std::string& bytes : cases) {
    clearErrorMessage();
    EXPECT_FALSE(lookupSid(bytes).ok) << bytes.size();
    EXPECT_FALSE(getErrorMessage().empty());
  }
  std::vector<char> name(64), domain(64);
  // The same length variables serve the three calls below without a reset, so the last one
  // succeeds only if the failed ones leave them large enough.
  uint32_t nameLength = 64, domainLength = 64;
  QORSidNameUse use;
  EXPECT_EQ(LookupAccountSidAU(nullptr, nullptr, 0, name.data(), &nameLength, domain.data(),
                               &domainLength, &use), 0);
  EXPECT_EQ(LookupAccountSidAU("otherhost", good.data(), uint32_t(good.size()), name.data(),
                               &nameLength, domain.data(), &domainLength, &use), 0);
  // With length 0 the header is trusted: the SID's own bytes are enough.
  EXPECT_TRUE(LookupAccountSidAU(nullptr, good.data(), 0, name.data(), &nameLength,
                                 domain.data(), &domainLength, &use));
  // The header's count of 2 gives the 16 bytes to read, which lead to uid 1000.
  EXPECT_STREQ(name.data(), "jdoe");
}

}  // namespace
