// The local user manager against the fixture accounts: records and memberships through NSS,
// passwords through PAM (pam_matrix), and the refusal to change accounts.
#include "framework/accounts/user_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/error.h"
#include "framework/agent/settings.h"
#include "tests/support/fixture_accounts.h"

namespace {

QORSID userSid(uint32_t uid) { return QORSID(22, {1, uint32_t(uid)}); }
QORSID groupSid(uint32_t gid) { return QORSID(22, {2, uint32_t(gid)}); }

using Keys = std::set<std::pair<std::string, int64_t>>;

Keys keysOf(const std::vector<QORGroupNameID>& groups) {
  Keys keys;
  for (const auto& g : groups) keys.insert({g.name, g.id});
  return keys;
}

class UserManager : public ::testing::Test {
 protected:
  void SetUp() override { QORSettings::setPamService("qor-agent"); }
  void TearDown() override { QORSettings::setPamService("qor-agent"); }

  QORUser user(const std::string& name) {
    std::vector<QORUser> out;
    EXPECT_EQ(users.getUser(&out, QORUserNameID(name, -1)), 0) << name << ": " << getErrorMessage();
    EXPECT_EQ(out.size(), 1u) << name;
    return out.empty() ? QORUser() : out[0];
  }
  QORGroup group(const std::string& name) {
    std::vector<QORGroup> out;
    EXPECT_EQ(users.getGroup(&out, QORGroupNameID(name, -1)), 0) << name << ": " << getErrorMessage();
    EXPECT_EQ(out.size(), 1u) << name;
    return out.empty() ? QORGroup() : out[0];
  }

  QORUserMLocal users{QORAccessProviderPtr()};
};

TEST_F(UserManager, UserRecordsCarryDescriptionAndGroups) {
  struct Case {
    const char* name;
    int64_t uid;
    const char* description;
    QORGroupNameID primary;
    Keys groups;
  };
  const Case cases[] = {
      {"jdoe", 1000, "John Doe", {"staff", 100}, {{"wheel", 10}, {"audio", 29}}},
      {"bob", 1002, "", {"staff", 100}, {{"audio", 29}, {"operators", 1101}}},
      {"alice", 1001, "Alice Smith", {"alice", 1001}, {{"backup", 1103}}},
      // its primary group lists it as a member too: it is not repeated as supplementary
      {"svc-backup", 1004, "Nightly BACKUP job", {"backup", 1103}, {}},
      {"orphan", 1006, "Orphan account", {"", 4242}, {}},  // gid without group
  };
  for (const Case& c : cases) {
    const QORUser u = user(c.name);
    EXPECT_EQ(u.name, c.name);
    EXPECT_EQ(u.id, c.uid) << c.name;
    EXPECT_EQ(u.description, c.description) << c.name;
    EXPECT_EQ(u.primaryGroup.name, c.primary.name) << c.name;
    EXPECT_EQ(u.primaryGroup.id, c.primary.id) << c.name;
    EXPECT_EQ(keysOf(u.groups), c.groups) << c.name;
    EXPECT_EQ(u.groups.size(), c.groups.size()) << c.name;  // no duplicates
  }
}

TEST_F(UserManager, GroupMembersAreSplitIntoUsersAndGroups) {
  struct Case {
    const char* name;
    int64_t gid;
    std::set<std::string> users, groups;
  };
  const Case cases[] = {
      {"operators", 1101, {"bob"}, {"admins"}},
      {"selfref", 1102, {"carol"}, {"selfref"}},
      {"backup", 1103, {"svc-backup", "alice"}, {}},  // alice is a user, whatever else she is
      {"admins", 1100, {"Administrator"}, {}},
      {"staff", 100, {}, {}},
  };
  for (const Case& c : cases) {
    const QORGroup g = group(c.name);
    EXPECT_EQ(g.id, c.gid) << c.name;
    EXPECT_EQ(g.memberUsers, c.users) << c.name;
    EXPECT_EQ(g.memberGroups, c.groups) << c.name;
  }
}

// The enumeration builds memberships in one pass over the groups; the single lookups ask per
// account. Both must tell the same story for every fixture account.
TEST_F(UserManager, ListingAllAgreesWithLookupsByName) {
  std::vector<QORUser> all;
  ASSERT_EQ(users.getUser(&all, QORUserNameID()), 0) << getErrorMessage();
  const auto fixtureUsers = fixture::accounts("passwd");
  ASSERT_EQ(all.size(), fixtureUsers.size());
  for (const QORUser& u : all) {
    const QORUser one = user(u.name);
    EXPECT_EQ(u.id, one.id) << u.name;
    EXPECT_EQ(u.description, one.description) << u.name;
    EXPECT_EQ(u.primaryGroup.name, one.primaryGroup.name) << u.name;
    EXPECT_EQ(u.primaryGroup.id, one.primaryGroup.id) << u.name;
    EXPECT_EQ(keysOf(u.groups), keysOf(one.groups)) << u.name;
  }

  std::vector<QORGroup> groups;
  ASSERT_EQ(users.getGroup(&groups, QORGroupNameID()), 0) << getErrorMessage();
  ASSERT_EQ(groups.size(), fixture::accounts("group").size());
  for (const QORGroup& g : groups) {
    const QORGroup one = group(g.name);
    EXPECT_EQ(g.id, one.id) << g.name;
    EXPECT_EQ(g.memberUsers, one.memberUsers) << g.name;
    EXPECT_EQ(g.memberGroups, one.memberGroups) << g.name;
  }
}

// Users visited one at a time are the users of the whole listing, with the same groups, and
// the visitor runs outside the enumeration: another thread lists the groups meanwhile.
TEST_F(UserManager, VisitedUsersAreTheListingsAndLeaveTheDatabasesFreeMeanwhile) {
  std::vector<QORUser> all;
  ASSERT_EQ(users.getUser(&all, QORUserNameID()), 0) << getErrorMessage();
  std::vector<QORUser> visited;
  const int rc = users.visitUsers([&](QORUser& u) {
    if (visited.empty()) {
      // The other thread's own state, so that it may outlive the test should it wait.
      struct Other {
        QORUserMLocal users{QORAccessProviderPtr()};
        std::vector<QORGroup> groups;
        std::atomic<bool> listed{false};
      };
      auto other = std::make_shared<Other>();
      std::thread([other] {
        other->listed = other->users.getGroup(&other->groups, QORGroupNameID()) == 0;
      }).detach();
      // At once when the enumeration's lock is free; held, it would wait for this visit to
      // end, which waits for it: the bound tells.
      const auto start = std::chrono::steady_clock::now();
      while (!other->listed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_TRUE(other->listed) << "a visit holds the enumeration's lock";
    }
    visited.push_back(u);
    return 0;
  });
  ASSERT_EQ(rc, 0) << getErrorMessage();
  // Users shown in place tell the same, each view copied while its visit runs.
  std::vector<QORUser> viewed;
  ASSERT_EQ(0, users.visitUserViews([&](const QORUserView& u) {
    viewed.push_back(u.toUser());
    return 0;
  })) << getErrorMessage();
  for (const std::vector<QORUser>* walk : {&visited, &viewed}) {
    ASSERT_EQ(walk->size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const QORUser& u = (*walk)[i];
      EXPECT_EQ(u.name, all[i].name);
      EXPECT_EQ(u.id, all[i].id) << all[i].name;
      EXPECT_EQ(u.description, all[i].description) << all[i].name;
      EXPECT_EQ(u.primaryGroup.name, all[i].primaryGroup.name) << all[i].name;
      EXPECT_EQ(u.primaryGroup.id, all[i].primaryGroup.id) << all[i].name;
      EXPECT_EQ(keysOf(u.groups), keysOf(all[i].groups)) << all[i].name;
      EXPECT_EQ(u.groups.size(), all[i].groups.size()) << all[i].name;  // no duplicates
    }
  }
  // A visitor's non-zero answer ends either walk with it.
  size_t seen = 0;
  EXPECT_EQ(7, users.visitUsers([&](QORUser&) { return ++seen == 2 ? 7 : 0; }));
  EXPECT_EQ(2u, seen);
  seen = 0;
  EXPECT_EQ(9, users.visitUserViews([&](const QORUserView&) { return ++seen == 3 ? 9 : 0; }));
  EXPECT_EQ(3u, seen);
}

TEST_F(UserManager, UnknownAndImpossibleNamesAre503AndAddNothing) {
  const std::vector<std::string> names = {"nobody", std::string("jdoe\0x", 6),
                                          std::string(300, 'j')};
  for (const std::string& name : names) {
    std::vector<QORUser> u;
    std::vector<QORGroup> g;
    clearErrorMessage();
    EXPECT_EQ(users.getUser(&u, QORUserNameID(name, -1)), QOR_USERM_NOT_FOUND) << name.size();
    EXPECT_FALSE(getErrorMessage().empty());
    EXPECT_EQ(users.getGroup(&g, QORGroupNameID(name, -1)), QOR_USERM_NOT_FOUND) << name.size();
    EXPECT_TRUE(u.empty());
    EXPECT_TRUE(g.empty());
  }
  std::vector<QORUser> byId;
  EXPECT_EQ(users.getUser(&byId, QORUserNameID("", 1000)), 0);
  ASSERT_EQ(byId.size(), 1u);
  EXPECT_EQ(byId[0].name, "jdoe");
  EXPECT_EQ(users.getUser(&byId, QORUserNameID("", 4242)), QOR_USERM_NOT_FOUND);
}

TEST_F(UserManager, RightPasswordGivesTheAccountsSids) {
  for (const char* account : {"jdoe", "jdoe@testhost", "jdoe@TESTHOST", "TESTHOST\\jdoe",
                              "testhost\\jdoe"}) {
    QORToken token;
    token.name = QORAuthName("caller's", "choice");
    ASSERT_EQ(users.authenticate(&token, QORUserNameID(account, -1), "jdoe-secret", ""), 0)
        << account << ": " << getErrorMessage();
    EXPECT_EQ(token.userSid, userSid(1000));
    EXPECT_EQ(token.groupSids, (std::set<QORSID>{groupSid(100), groupSid(10), groupSid(29)}));
    EXPECT_EQ(token.name, QORAuthName("caller's", "choice"));
  }
  QORToken token;
  ASSERT_EQ(users.authenticate(&token, QORUserNameID("alice", -1), "alice-secret", ""), 0);
  EXPECT_EQ(token.userSid, userSid(1001));
  EXPECT_EQ(token.groupSids, (std::set<QORSID>{groupSid(1001), groupSid(1103)}));
}

TEST_F(UserManager, RefusedPasswordsSayWhyWithoutThePassword) {
  struct Case {
    std::string account, password, says;
  };
  const std::vector<Case> cases = {
      {"jdoe", "wrong-secret", "Authentication of jdoe failed: Authentication failure"},
      {"jdoe", "", "jdoe"},
      {"jdoe", std::string("jdoe-secret\0tail", 16), "NUL"},  // a prefix must not pass
      // An unknown name in the words of a wrong password.
      {"no-such-user", "jdoe-secret", "Authentication of no-such-user failed: Authentication failure"},
      {"svc-backup", "svc-secret", "svc-backup"},  // no password database entry
      {"CORP\\jdoe", "jdoe-secret", "this system"},
      {"jdoe@CORP", "jdoe-secret", "Authentication of jdoe@CORP failed"},  // CORP: no domain here
      {std::string("jdoe\0x", 6), "jdoe-secret", "Invalid user name"},
      {"", "jdoe-secret", "Invalid user name"},
      {std::string(100000, 'j'), "jdoe-secret", "Invalid user name"},
  };
  for (const Case& c : cases) {
    QORToken token;
    clearErrorMessage();
    EXPECT_NE(users.authenticate(&token, QORUserNameID(c.account, -1), c.password, ""), 0)
        << c.account.substr(0, 20);
    EXPECT_NE(getErrorMessage().find(c.says), std::string::npos) << getErrorMessage();
    if (!c.password.empty()) {
      EXPECT_EQ(getErrorMessage().find(c.password.c_str()), std::string::npos);
    }
    EXPECT_FALSE(token.userSid.isValid());
    EXPECT_TRUE(token.groupSids.empty());
  }
}

// Extra services of the test PAM folder: one that shows a note and an error before asking for
// the password (accepted), one that asks for it with echo on and would accept it (refused: we
// answer only hidden prompts).
TEST_F(UserManager, ConversationAnswersHiddenPromptsOnly) {
  QORToken token;
  QORSettings::setPamService("qor-notes");
  EXPECT_EQ(users.authenticate(&token, QORUserNameID("jdoe", -1), "jdoe-secret", ""), 0)
      << getErrorMessage();
  QORSettings::setPamService("qor-echo");
  QORToken refused;
  EXPECT_NE(users.authenticate(&refused, QORUserNameID("jdoe", -1), "jdoe-secret", ""), 0);
  EXPECT_FALSE(refused.userSid.isValid());
  QORSettings::setPamService("");
  EXPECT_NE(users.authenticate(&refused, QORUserNameID("jdoe", -1), "jdoe-secret", ""), 0);
}

// The right password of an account that PAM's account phase refuses (expired, locked) is a
// failed authentication: the account phase is not skipped.
TEST_F(UserManager, AnAccountThePamAccountPhaseRefusesFailsWithTheRightPassword) {
  QORSettings::setPamService("qor-account-refused");
  QORToken token;
  EXPECT_EQ(users.authenticate(&token, QORUserNameID("jdoe", -1), "jdoe-secret", ""), -2);
  EXPECT_FALSE(token.userSid.isValid());
  EXPECT_NE(getErrorMessage().find("jdoe"), std::string::npos) << getErrorMessage();
}

// PAM's delay after a failure (libpam makes 0.3 to 0.9 s of the fixture module's 0.6 s) is
// kept, but slept after the transaction: wrong passwords on several threads at once wait side
// by side, not one after the other behind the lock that keeps PAM transactions apart. The
// bounds are generous: one after the other, eight would take 2.4 s at least.
TEST_F(UserManager, TheFailureDelayIsKeptButHoldsNoOtherLogin) {
  QORSettings::setPamService("qor-delay");
  // nss_wrapper, the test's account database, reads its files on first use without a lock: one
  // lookup first, alone.
  user("jdoe");
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<int> results(8, 0);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      QORUserMLocal own{QORAccessProviderPtr()};
      QORToken token;
      results[i] = own.authenticate(&token, QORUserNameID("jdoe", -1), "wrong-secret", "");
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int r : results) EXPECT_EQ(r, -2);
  EXPECT_GE(seconds, 0.25);
  EXPECT_LT(seconds, 2.0);
}

TEST_F(UserManager, ChangesAreNotSupportedAndChangeNothing) {
  const QORUser before = user("jdoe");
  QORUser record = before;
  record.description = "changed";
  QORGroup g;
  g.name = "newgroup";
  const QORGroupNameID wheel("wheel", -1);
  const QORUserNameID jdoe("jdoe", -1);
  const std::vector<int> codes = {
      users.groupDelUser(wheel, jdoe),  users.addUser(record, "pw"),
      users.delUser(jdoe),              users.editUser(jdoe, record, "pw"),
      users.delGroup(wheel),            users.addGroup(g),
      users.groupAddUser(wheel, jdoe),  users.editGroup(wheel, g),
      users.groupSetUsers(wheel, {jdoe}),
  };
  for (int code : codes) EXPECT_EQ(code, -7);
  EXPECT_NE(getErrorMessage().find("not supported"), std::string::npos);
  const QORUser after = user("jdoe");
  EXPECT_EQ(after.description, before.description);
  EXPECT_EQ(keysOf(after.groups), keysOf(before.groups));
  EXPECT_EQ(group("wheel").memberUsers, std::set<std::string>{"jdoe"});
}

}  // namespace
