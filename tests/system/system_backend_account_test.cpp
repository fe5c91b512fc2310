// The system back end against the fixture accounts (nss_wrapper, pam_wrapper, host "testhost"):
// how names become accounts, password checks, and the name/SID round trip with its domain rule.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "framework/agent/environment.h"
#include "framework/base/error.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"
#include "tests/system/system_test_support.h"

using system_test::FakeUserManager;
using system_test::name;

namespace {

// Checks how the back end turns names into accounts, passwords into tokens, and SIDs into names
// and back. The tests on name splitting use a fake manager that records the account string it is
// handed; the others mostly run on the fixture accounts. Whether getAuthName reports a domain
// depends on state outside the back end: the host name stored for the local environment, and the
// configuration that names that environment.
class SystemBackend : public system_test::SystemBackendTest {};

// The first sub-authority tells users (1) from groups (2), so a uid and a gid with the same number
// give different SIDs.
QORSID userSid(uint32_t uid) { return QORSID(22, {1, uid}); }
QORSID groupSid(uint32_t gid) { return QORSID(22, {2, gid}); }

// Makes the local environment's host name `host` (the machine itself is always "testhost").
void setLocalHostname(const QORGUID& localEid, const std::string& host) {
  QOREnvironment env;
  // The record must carry the id that the local configuration names, or the back end would not
  // take it for its own host.
  env.eid = QOREID(localEid);
  env.config.hostname.set(host);
  envCache()->put(env);
}

TEST_F(SystemBackend, WellKnownRealmsIsOneSystemRecordInOneList) {
  const QORRealmList& first = QORAuthMSystemLocal::getWellKnownRealms();
  const QORRealmList& second = QORAuthMSystemLocal::getWellKnownRealms();
  // Compares addresses: both calls must return the same list, not equal copies.
  EXPECT_EQ(&first, &second);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->id, QORRealm::systemRealmID);
  EXPECT_EQ(first[0]->name, "System");
  EXPECT_EQ(first[0]->type, 0);
  EXPECT_EQ(first[0]->builtin, 1);
  // The system realm has to be a plain realm record, not one of the directory type.
  EXPECT_FALSE(boost::dynamic_pointer_cast<QORDirRealm>(first[0]));
}

TEST_F(SystemBackend, AuthenticatePresentsTheAccountUserAtDomain) {
  struct Case {
    std::string name, domain, account;
  };
  const std::vector<Case> cases = {
      {"jdoe", "CORP", "jdoe@CORP"},
      {"CORP\\jdoe", "", "jdoe@CORP"},
      {"CORP/jdoe", "", "jdoe@CORP"},
      {"jdoe", "", "jdoe"},
      {"A/b\\c", "", "c@A/b"},         // the backslash wins over an earlier slash
      {"A\\b/c", "", "b/c@A"},         // only the first separator splits
      {"CORP\\jdoe", "X", "CORP\\jdoe@X"},  // a given domain leaves the name whole
  };
  for (const Case& c : cases) {
    // A new fake for each case, so its record holds the single account string of that case.
    auto users = boost::make_shared<FakeUserManager>();
    QORAuthMSystemLocal backend(*manager_, users);
    QORToken token;
    EXPECT_EQ(backend.authenticate(&token, name(c.name, c.domain), "pw"), 0) << c.name;
    ASSERT_EQ(users->authenticated.size(), 1u) << c.name;
    EXPECT_EQ(users->authenticated[0], c.account) << c.name;  // and no further string
  }
}

TEST_F(SystemBackend, AuthenticateFailureIsMinus2WithTheUserManagersText) {
  auto users = boost::make_shared<FakeUserManager>();
  // The manager's own code is not passed on: 7 becomes -2, and just its text reaches the caller.
  users->authenticateCode = 7;
  QORAuthMSystemLocal backend(*manager_, users);
  QORToken token;
  EXPECT_EQ(backend.authenticate(&token, name("jdoe"), "pw"), -2);
  EXPECT_EQ(getErrorMessage(), "fake refusal");
}

TEST_F(SystemBackend, AuthenticateThroughPam) {
  QORAuthMSystemLocal backend = realBackend();
  // The local host name is accepted as the domain with either separator and in any letter case.
  for (const char* account : {"jdoe", "testhost\\jdoe", "TESTHOST/jdoe"}) {
    QORToken token;
    ASSERT_EQ(backend.authenticate(&token, name(account), "jdoe-secret"), 0)
        << account << ": " << getErrorMessage();
    EXPECT_EQ(token.userSid, userSid(1000));
    EXPECT_EQ(token.groupSids, (std::set<QORSID>{groupSid(100), groupSid(10), groupSid(29)}));
  }
  QORToken token;
  EXPECT_EQ(backend.authenticate(&token, name("jdoe", "testhost"), "jdoe-secret"), 0);

  EXPECT_EQ(backend.authenticate(&token, name("jdoe"), "wrong-secret"), -2);
  EXPECT_FALSE(getErrorMessage().empty());
  // The text of a refusal must not repeat the password that was tried.
  EXPECT_EQ(getErrorMessage().find("wrong-secret"), std::string::npos);
  EXPECT_EQ(backend.authenticate(&token, name("no-such-user"), "jdoe-secret"), -2);
  // The password is right, so the foreign domain alone causes this refusal.
  EXPECT_EQ(backend.authenticate(&token, name("jdoe", "OTHERHOST"), "jdoe-secret"), -2);
}

TEST_F(SystemBackend, AuthenticateRefusesMalformedNames) {
  QORAuthMSystemLocal backend = realBackend();
  // The explicit lengths keep the bytes after the NUL. Cut there, the first two names would be
  // jdoe and jdoe at testhost, and the correct password used below would let them in.
  const std::vector<QORAuthName> names = {
      name(std::string("jdoe\0evil", 9)), name("jdoe", std::string("testhost\0x", 10)),
      name(""), name(std::string(100000, 'j'))};
  for (const QORAuthName& n : names) {
    QORToken token;
    EXPECT_EQ(backend.authenticate(&token, n, "jdoe-secret"), -2);
    EXPECT_FALSE(getErrorMessage().empty());
    // A refused login must leave the token without a user.
    EXPECT_FALSE(token.userSid.isValid());
  }
}

TEST_F(SystemBackend, SidAndNameRoundTripForEveryFixtureAccount) {
  QORAuthMSystemLocal backend = realBackend();
  const auto users = system_test::fixtureAccounts("passwd");
  const auto groups = system_test::fixtureAccounts("group");
  ASSERT_FALSE(users.empty());
  ASSERT_FALSE(groups.empty());
  std::map<std::string, uint32_t> uidOf;
  for (const auto& u : users) uidOf[u.name] = u.id;

  for (const auto& u : users) {
    QORSID sid;
    ASSERT_EQ(backend.getSID(&sid, name(u.name)), 0) << u.name;
    EXPECT_EQ(sid, userSid(u.id)) << u.name;
    QORAuthName back;
    // Starts as unknown, so the check below passes only if the call wrote the type.
    QORAuthNameType type = QORAuthNameTypeUnknown;
    ASSERT_EQ(backend.getAuthName(&back, &type, sid, nullptr), 0) << u.name;
    EXPECT_EQ(back.name.get(), u.name);
    EXPECT_FALSE(back.domain.isPresent()) << u.name;
    EXPECT_EQ(back.realmId, QORRealm::systemRealmID);
    EXPECT_EQ(type, QORAuthNameTypeUser);
  }
  for (const auto& g : groups) {
    QORAuthName back;
    QORAuthNameType type = QORAuthNameTypeUnknown;
    ASSERT_EQ(backend.getAuthName(&back, &type, groupSid(g.id), nullptr), 0) << g.name;
    EXPECT_EQ(back.name.get(), g.name);
    EXPECT_FALSE(back.domain.isPresent());
    EXPECT_EQ(type, QORAuthNameTypeGroup);
    // By name a user of the same name wins; every other group name gives the group.
    QORSID sid;
    ASSERT_EQ(backend.getSID(&sid, name(g.name, "testhost")), 0) << g.name;
    auto user = uidOf.find(g.name);
    // For alice, who is both a user and a group with the number 1001, the name gives the user's
    // SID, while the group's SID above still led back to the group. The way back from a SID is
    // exact; the way from a shared name is not.
    EXPECT_EQ(sid, user != uidOf.end() ? userSid(user->second) : groupSid(g.id)) << g.name;
  }
}

TEST_F(SystemBackend, UnknownNamesAndSidsAreMinus5AndLeaveOutputsAlone) {
  QORAuthMSystemLocal backend = realBackend();
  // A valid SID that no lookup here can produce, so a write to the output on failure would show.
  const QORSID sentinel(5, {32, 545});
  const std::vector<QORAuthName> names = {
      name("nobody-here"),
      name("jdoe", "OTHERHOST"),
      name(""),
      name(std::string("jdoe\0x", 6)),
      name("jdoe", std::string("testhost\0", 9)),
      name(std::string(5000, 'a')),
      name("jdoe", std::string(5000, 'd')),
  };
  for (const QORAuthName& n : names) {
    QORSID sid = sentinel;
    // Cleared each time, so the text checked below must come from this call and not from the
    // previous round.
    clearErrorMessage();
    EXPECT_EQ(backend.getSID(&sid, n), -5) << n.name.get().size();
    EXPECT_EQ(getErrorMessage(), "User/group is not found");
    EXPECT_EQ(sid, sentinel);
  }

  // The resolvable form is authority 22 with two sub-authorities, 1 or 2 and then an id. These
  // miss it by an unknown id, another kind, too few or too many sub-authorities, or another
  // authority.
  std::vector<QORSID> sids = {
      userSid(4242), groupSid(4242), QORSID(),  // not valid: no bytes at all
      QORSID(22, {3, 1000}), QORSID(22, {1}), QORSID(22, {1, 1000, 7}),
      QORSID(5, {21, 1, 2, 3, 1000}), QORSID(QORSID::kMaxAuthority, {1, 1000}),
      QORSID(22, std::vector<uint32_t>(15, 1)),
  };
  for (const QORSID& sid : sids) {
    QORAuthName out("before", "DOMAIN");
    QORAuthNameType type = QORAuthNameTypeAlias;
    clearErrorMessage();
    EXPECT_EQ(backend.getAuthName(&out, &type, sid, nullptr), -5) << sid.toString();
    EXPECT_EQ(getErrorMessage(), "User/group is not found");
    EXPECT_EQ(out.name.get(), "before");
    EXPECT_EQ(out.domain.get(), "DOMAIN");
    EXPECT_FALSE(out.realmId.isValid());
    EXPECT_EQ(type, QORAuthNameTypeAlias);
  }
}

TEST_F(SystemBackend, DomainIsDroppedExactlyWhenItIsTheLocalHostName) {
  struct Case {
    std::string host;
    bool dropped;
  };
  for (const Case& c : std::vector<Case>{{"testhost", true},
                                         {"TESTHOST", true},
                                         {"TestHost", true},
                                         {"otherhost", false},
                                         {"testhos", false},
                                         {"testhost.example", false},
                                         {"", false}}) {
    // Set before the query, since the answer depends on the host name stored at that time.
    setLocalHostname(localEid_, c.host);
    QORAuthMSystemLocal backend = realBackend();
    QORAuthName out;
    ASSERT_EQ(backend.getAuthName(&out, nullptr, userSid(1000), nullptr), 0) << c.host;
    EXPECT_EQ(out.name.get(), "jdoe");
    // The whole name counts, without regard to case: testhos and testhost.example differ from
    // testhost, so the domain stays, as it does for an empty host name.
    EXPECT_EQ(out.domain.isPresent(), !c.dropped) << c.host;
    if (!c.dropped) {
      // The domain reported is the machine's own name, not the one configured for the case.
      EXPECT_EQ(out.domain.get(), "testhost") << c.host;
    }
  }
}

TEST_F(SystemBackend, DomainStaysWithoutALocalEnvironment) {
  QORAuthMSystemLocal backend = realBackend();
  // A configuration that names no local environment, then none at all.
  QORConfiguration::setLocalMessage(system_test::localConfig(nullptr));
  QORAuthName out;
  // With no configured host name to compare against, the domain cannot be recognised as local and
  // is kept.
  ASSERT_EQ(backend.getAuthName(&out, nullptr, groupSid(1100), nullptr), 0);
  EXPECT_EQ(out.name.get(), "admins");
  EXPECT_EQ(out.domain.get(), "testhost");

  QORConfiguration::setLocalMessage(nullptr);
  QORAuthName none;
  ASSERT_EQ(backend.getAuthName(&none, nullptr, groupSid(1100), nullptr), 0);
  EXPECT_EQ(none.domain.get(), "testhost");
}

TEST_F(SystemBackend, GetAuthNameSetsTheSystemRealmWhateverRealmIsPassed) {
  QORAuthMSystemLocal backend = realBackend();
  QORGUID other;
  other.generate();
  QORAuthName out;
  out.realmId = other;
  // The foreign realm is given twice, in the output beforehand and as an argument, and neither
  // survives.
  ASSERT_EQ(backend.getAuthName(&out, nullptr, userSid(1001), &other), 0);
  EXPECT_EQ(out.name.get(), "alice");
  EXPECT_EQ(out.realmId, QORRealm::systemRealmID);
}

TEST_F(SystemBackend, UnprovidedOperationsAreNotImplemented) {
  QORAuthMSystemLocal backend = realBackend();
  QORToken token;
  EXPECT_EQ(backend.createToken(&token, userSid(1000)), -7);
  EXPECT_EQ(getErrorMessage(), "Not implemented");
  // jdoe exists, so the code means that the operation is not offered, not that the account was not
  // found.
  EXPECT_EQ(backend.delUser({name("jdoe")}), -7);
  EXPECT_EQ(backend.addGroup(QORSecurityPrincipal()), -7);
}

}  // namespace
