// Changes of users, groups and memberships: which back end gets which call, one member at a time.
#include <string>

#include <gtest/gtest.h>

#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

// Drives the calls that change users, groups and memberships through authm_ and checks which
// realm's recording back end received them, with which members and in what order. SetUp configures
// two directory realms, and the realm id that nameIn puts into a name decides the route. The
// record of calls is shared static state, so a test that repeats an operation resets it before
// counting again.
QORAuthName nameIn(const std::string& text, const QORGUID& realmId) {
  QORAuthName n(text, "");
  n.realmId = realmId;
  return n;
}

class PrincipalManagementTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    dirA_ = dirRealm("a");
    dirB_ = dirRealm("b");
    configure({dirA_, dirB_});
  }
  boost::shared_ptr<QORDirRealm> dirA_;
  boost::shared_ptr<QORDirRealm> dirB_;
};

// An empty set has no first name to take a realm from, so the request must end before routing.
TEST_F(PrincipalManagementTest, EmptyRemovalSetsEndWith400BeforeAnyBackEnd) {
  EXPECT_EQ(400, authm_->delGroup(QORAuthNameSet()));
  EXPECT_EQ("empty users list", reply().message);
  EXPECT_EQ(400, authm_->delUser(QORAuthNameSet()));
  EXPECT_EQ("empty users list", reply().message);
  EXPECT_FALSE(reply().answered);
  EXPECT_TRUE(RecordingBackend::calls().empty());
}

TEST_F(PrincipalManagementTest, RemovalSendsTheWholeSetToTheRealmOfItsFirstName) {
  // "aaa" lies in realm B although realm A is configured first, so a call recorded for B shows
  // that the name decides and not the order of configuration.
  const QORAuthName first = nameIn("aaa", dirB_->id);
  const QORAuthName second = nameIn("zzz", dirA_->id);
  ASSERT_EQ(0, authm_->delUser({first, second}));
  const auto calls = callsOf("delUser");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(dirB_->id, calls[0].realmId);
  // "zzz" belongs to realm A yet travels in the same call to B: a removal set is not split by
  // realm.
  EXPECT_EQ((QORAuthNameSet{first, second}), calls[0].members);
}

TEST_F(PrincipalManagementTest, MembershipsGoOneAtATimeAndStopAtTheFirstFailure) {
  const QORAuthName group = nameIn("staff", dirA_->id);
  const QORAuthName m1 = nameIn("m1", dirA_->id);
  const QORAuthName m2 = nameIn("m2", dirA_->id);
  const QORAuthName m3 = nameIn("m3", dirA_->id);
  // The condition names both the operation and m2, so other back end calls, such as those that
  // bind the realm, still succeed.
  RecordingBackend::responder() = [&](const RecordedCall& c) {
    return c.op == "addToGroup" && c.members.count(m2) ? 12 : 0;
  };
  // m1 returns 0, m2 returns 12 and m3 is never sent: two records, and 12 reaches the caller
  // unchanged.
  EXPECT_EQ(12, authm_->addToGroup(group, {m1, m2, m3}));
  const auto calls = callsOf("addToGroup");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(QORAuthNameSet{m1}, calls[0].members);
  EXPECT_EQ(QORAuthNameSet{m2}, calls[1].members);
  EXPECT_EQ("staff", calls[1].detail);
  EXPECT_EQ(calls[0].backend, calls[1].backend);

  RecordingBackend::reset();
  EXPECT_EQ(0, authm_->delFromGroup(group, {m1, m2, m3}));
  EXPECT_EQ(3u, callsOf("delFromGroup").size());
}

TEST_F(PrincipalManagementTest, MembersOfSystemAndForeignGroupsGoToTheirOwnRealm) {
  for (const QORGUID& groupRealm :
       {QORRealm::systemRealmID, QORRealm::foreignSecurityPrincipalRealmID}) {
    // Without this the second pass would find four addToGroup calls instead of two.
    RecordingBackend::reset();
    const QORAuthName group = nameIn("wheel", groupRealm);
    const QORAuthName inA = nameIn("a1", dirA_->id);
    const QORAuthName inB = nameIn("b1", dirB_->id);
    ASSERT_EQ(0, authm_->addToGroup(group, {inA, inB}));
    const auto calls = callsOf("addToGroup");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(dirA_->id, calls[0].realmId);
    EXPECT_EQ(dirB_->id, calls[1].realmId);

    // A freshly generated id matches no configured realm, so the lookup of the member's realm
    // fails with -9.
    QORGUID unknown;
    unknown.generate();
    EXPECT_EQ(-9, authm_->delFromGroup(group, {nameIn("lost", unknown)}));
    EXPECT_EQ("Realm id: " + unknown.toString() + " is not found", reply().message);
  }
}

TEST_F(PrincipalManagementTest, EmptyMemberSetSucceedsWithoutBackEnd) {
  // With no member to send, the result stays 0, unlike the 400 that an empty removal set gets.
  EXPECT_EQ(0, authm_->addToGroup(nameIn("staff", dirA_->id), QORAuthNameSet()));
  EXPECT_TRUE(RecordingBackend::calls().empty());
}

TEST_F(PrincipalManagementTest, ChangesGoToTheRealmOfTheNameAndTheSystemRealmRefusesThem) {
  QORSecurityPrincipal user;
  user.name = nameIn("newbie", dirB_->id);
  ASSERT_EQ(0, authm_->addUser(user, "pw"));
  ASSERT_EQ(1u, callsOf("addUser").size());
  EXPECT_EQ(dirB_->id, callsOf("addUser")[0].realmId);
  // The principal passed here is a default one, so the realm can only come from the name argument.
  ASSERT_EQ(0, authm_->editGroup(nameIn("g", dirA_->id), QORSecurityPrincipal()));
  EXPECT_EQ(dirA_->id, callsOf("editGroup")[0].realmId);

  // Only the realm id differs from the addition that succeeded above, so -7 is due to the realm
  // alone.
  user.name = nameIn("newbie", QORRealm::systemRealmID);
  EXPECT_EQ(-7, authm_->addUser(user, "pw"));
  EXPECT_EQ("Not implemented", reply().message);
}

}  // namespace
}  // namespace front_test
