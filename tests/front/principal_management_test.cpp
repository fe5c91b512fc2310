// Changes of users, groups and memberships: which back end gets which call, one member at a time.
#include <string>

#include <gtest/gtest.h>

#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

QORAuthName nameIn(const std::string& text, const QORGUID& realmId) {
  QORAuthName n(text, "");
  n.realmId = realmId;
  return n;
}

class PrincipalManagementTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    dirA = dirRealm("a");
    dirB = dirRealm("b");
    configure({dirA, dirB});
  }
  boost::shared_ptr<QORDirRealm> dirA;
  boost::shared_ptr<QORDirRealm> dirB;
};

TEST_F(PrincipalManagementTest, EmptyRemovalSetsEndWith400BeforeAnyBackEnd) {
  EXPECT_EQ(400, authm->delGroup(QORAuthNameSet()));
  EXPECT_EQ("empty users list", reply().message);
  EXPECT_EQ(400, authm->delUser(QORAuthNameSet()));
  EXPECT_EQ("empty users list", reply().message);
  EXPECT_FALSE(reply().answered);
  EXPECT_TRUE(RecordingBackend::calls().empty());
}

TEST_F(PrincipalManagementTest, RemovalSendsTheWholeSetToTheRealmOfItsFirstName) {
  const QORAuthName first = nameIn("aaa", dirB->id);
  const QORAuthName second = nameIn("zzz", dirA->id);
  ASSERT_EQ(0, authm->delUser({first, second}));
  const auto calls = callsOf("delUser");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(dirB->id, calls[0].realmId);
  EXPECT_EQ((QORAuthNameSet{first, second}), calls[0].members);
}

TEST_F(PrincipalManagementTest, MembershipsGoOneAtATimeAndStopAtTheFirstFailure) {
  const QORAuthName group = nameIn("staff", dirA->id);
  const QORAuthName m1 = nameIn("m1", dirA->id);
  const QORAuthName m2 = nameIn("m2", dirA->id);
  const QORAuthName m3 = nameIn("m3", dirA->id);
  RecordingBackend::responder() = [&](const RecordedCall& c) {
    return c.op == "addToGroup" && c.members.count(m2) ? 12 : 0;
  };
  EXPECT_EQ(12, authm->addToGroup(group, {m1, m2, m3}));
  const auto calls = callsOf("addToGroup");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(QORAuthNameSet{m1}, calls[0].members);
  EXPECT_EQ(QORAuthNameSet{m2}, calls[1].members);
  EXPECT_EQ("staff", calls[1].detail);
  EXPECT_EQ(calls[0].backend, calls[1].backend);

  RecordingBackend::reset();
  EXPECT_EQ(0, authm->delFromGroup(group, {m1, m2, m3}));
  EXPECT_EQ(3u, callsOf("delFromGroup").size());
}

TEST_F(PrincipalManagementTest, MembersOfSystemAndForeignGroupsGoToTheirOwnRealm) {
  for (const QORGUID& groupRealm :
       {QORRealm::systemRealmID, QORRealm::foreignSecurityPrincipalRealmID}) {
    RecordingBackend::reset();
    const QORAuthName group = nameIn("wheel", groupRealm);
    const QORAuthName inA = nameIn("a1", dirA->id);
    const QORAuthName inB = nameIn("b1", dirB->id);
    ASSERT_EQ(0, authm->addToGroup(group, {inA, inB}));
    const auto calls = callsOf("addToGroup");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(dirA->id, calls[0].realmId);
    EXPECT_EQ(dirB->id, calls[1].realmId);

    QORGUID unknown;
    unknown.generate();
    EXPECT_EQ(-9, authm->delFromGroup(group, {nameIn("lost", unknown)}));
    EXPECT_EQ("Realm id: " + unknown.toString() + " is not found", reply().message);
  }
}

TEST_F(PrincipalManagementTest, EmptyMemberSetSucceedsWithoutBackEnd) {
  EXPECT_EQ(0, authm->addToGroup(nameIn("staff", dirA->id), QORAuthNameSet()));
  EXPECT_TRUE(RecordingBackend::calls().empty());
}

TEST_F(PrincipalManagementTest, ChangesGoToTheRealmOfTheNameAndTheSystemRealmRefusesThem) {
  QORSecurityPrincipal user;
  user.name = nameIn("newbie", dirB->id);
  ASSERT_EQ(0, authm->addUser(user, "pw"));
  ASSERT_EQ(1u, callsOf("addUser").size());
  EXPECT_EQ(dirB->id, callsOf("addUser")[0].realmId);
  ASSERT_EQ(0, authm->editGroup(nameIn("g", dirA->id), QORSecurityPrincipal()));
  EXPECT_EQ(dirA->id, callsOf("editGroup")[0].realmId);

  user.name = nameIn("newbie", QORRealm::systemRealmID);
  EXPECT_EQ(-7, authm->addUser(user, "pw"));
  EXPECT_EQ("Not implemented", reply().message);
}

}  // namespace
}  // namespace front_test
