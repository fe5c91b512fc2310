// Name resolution across realms and the users of hosted environments; listings and SIDs of the
// system realm through the request object.
#include <string>

#include <gtest/gtest.h>

#include "framework/security/local_sid.h"
#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

const QORSID kJdoe(22, {1, 1000});

class LookupsTest : public FrontTest {
 protected:
  // GoogleTest builds a new fixture object per test, so the name starts empty and the type starts
  // as Unknown. Tests rely on this to tell an output that was not written.
  QORAuthName name_;
  QORAuthNameType type_ = QORAuthNameTypeUnknown;
};

TEST_F(LookupsTest, SearchAsksDirectoryRealmsFirstThenTheSystemRealm) {
  auto dir = dirRealm("dir");
  configure({dir});
  // -5 tells the search that this realm does not know the SID, so it moves on to the system realm,
  // which supplies "jdoe". Other operations, such as init, get 0.
  RecordingBackend::responder() = [](const RecordedCall& c) {
    return c.op == "getAuthName" ? -5 : 0;
  };
  ASSERT_EQ(0, authm_->getAuthName(&name_, &type_, kJdoe, nullptr));
  const auto calls = callsOf("getAuthName");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(dir->id, calls[0].realmId);
  EXPECT_TRUE(calls[0].underAgentToken);
  EXPECT_EQ("jdoe", name_.name.get());
  EXPECT_EQ(QORRealm::systemRealmID, name_.realmId);
  EXPECT_EQ(QORAuthNameTypeUser, type_);

  const QORMessageNode* answered = answerChild(reply(), qor_tag::kAuthNameAnswer);
  ASSERT_NE(nullptr, answered);
  const QORMessageNode* answeredType = answerChild(reply(), qor_tag::kAuthNameTypeAnswer);
  ASSERT_NE(nullptr, answeredType);
  EXPECT_EQ("1", answeredType->value());
}

TEST_F(LookupsTest, ADirectoryRealmThatKnowsTheSidEndsTheSearch) {
  auto first = dirRealm("first");
  auto second = dirRealm("second");
  configure({first, second});
  RecordingBackend::responder() = [&](const RecordedCall& c) {
    return c.op == "getAuthName" && c.realmId != first->id ? -5 : 0;
  };
  ASSERT_EQ(0, authm_->getAuthName(&name_, &type_, kJdoe, nullptr));
  EXPECT_EQ(1u, callsOf("getAuthName").size());
  // The recording back end returns 0 without filling in a name, while the system realm would have
  // written "jdoe". The missing name therefore shows where the search stopped.
  EXPECT_FALSE(name_.name.isPresent());  // the system realm was never asked
}

TEST_F(LookupsTest, ARealmThatAnswersMinus7WithARealmIdClaimsTheSid) {
  auto first = dirRealm("first");
  auto second = dirRealm("second");
  configure({first, second});
  // Captured by reference in the filler below, so changing it later switches the behaviour without
  // installing a new filler.
  bool claim = true;
  RecordingBackend::responder() = [&](const RecordedCall& c) {
    return c.op != "getAuthName" ? 0 : c.realmId == first->id ? -7 : -5;
  };
  RecordingBackend::authNameFiller() = [&](const RecordedCall& c, QORAuthName* out) {
    if (claim && c.realmId == first->id) out->realmId = first->id;
  };
  EXPECT_EQ(-7, authm_->getAuthName(&name_, &type_, kJdoe, nullptr));
  EXPECT_EQ(1u, callsOf("getAuthName").size());
  EXPECT_FALSE(name_.name.isPresent());  // neither the second realm nor the system realm asked

  // Without a realm id in the name, -7 is only "not mine": the search goes on.
  claim = false;
  // The record of calls alone is cleared; the responder and the filler stay in place for the
  // second round.
  RecordingBackend::calls().clear();
  // A new name is needed because name_ still holds the first realm's id from the claim above, and
  // the outcome depends on whether the name carries one.
  QORAuthName again;
  ASSERT_EQ(0, authm_->getAuthName(&again, &type_, kJdoe, nullptr));
  // The first realm answers -7 without an id, the second -5, and then the system realm resolves
  // the SID.
  EXPECT_EQ(2u, callsOf("getAuthName").size());
  EXPECT_EQ("jdoe", again.name.get());
}

TEST_F(LookupsTest, ARealmIdAsksThatRealmOnly) {
  auto first = dirRealm("first");
  auto second = dirRealm("second");
  configure({first, second});
  RecordingBackend::responder() = [](const RecordedCall&) { return 0; };
  // The second realm is chosen because a search in list order would have asked the first one and
  // been noticed.
  ASSERT_EQ(0, authm_->getAuthName(&name_, nullptr, kJdoe, &second->id));
  const auto calls = callsOf("getAuthName");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(second->id, calls[0].realmId);

  ASSERT_EQ(0, authm_->getAuthName(&name_, nullptr, kJdoe, &QORRealm::systemRealmID));
  EXPECT_EQ("jdoe", name_.name.get());
}

TEST_F(LookupsTest, UsersOfHostedEnvironmentsWithAParentGetTheirComposedName) {
  const QOREID withParent = newEid();
  const QOREID orphan = newEid();
  // An invalid parent id is not written to the configuration, so "orphan" is a hosted environment
  // without a parent. Its user gets -5, although the SID has the same form as the one that
  // resolves.
  configure({}, {{withParent, localEid_}, {orphan, QOREID()}});

  ASSERT_EQ(0,
            authm_->getAuthName(&name_, &type_,
                                QORLocalSID(12, QORLocalSID::kUser, withParent).getSID(), nullptr));
  EXPECT_EQ("Vantory user", name_.name.get());
  EXPECT_EQ(withParent.toString(), name_.domain.get());
  // The composed name carries this fixed realm id, not that of a configured realm.
  EXPECT_EQ(QORGUID(uint64_t{0}, uint64_t{1}), name_.realmId);
  EXPECT_EQ(QORAuthNameTypeUnknown, type_);  // not written

  QORAuthName other;
  EXPECT_EQ(-5, authm_->getAuthName(&other, nullptr,
                                    QORLocalSID(12, QORLocalSID::kUser, orphan).getSID(), nullptr));
  EXPECT_TRUE(reply().answered);
  // An account number unknown to the system realm ends with the same -5.
  EXPECT_EQ(-5, authm_->getAuthName(&other, nullptr, QORSID(22, {1, 777777}), nullptr));
}

TEST_F(LookupsTest, SystemRealmListingsAndSidsThroughTheRequestObject) {
  configure({});
  QORAuthName jdoe("jdoe", "");
  jdoe.realmId = QORRealm::systemRealmID;
  QORSID sid;
  ASSERT_EQ(0, authm_->getSID(&sid, jdoe));
  EXPECT_EQ(kJdoe, sid);
  EXPECT_NE(nullptr, answerChild(reply(), qor_tag::kSidAnswer));

  QORPrincipalSet users;
  ASSERT_EQ(0, authm_->getUser(&users, nullptr, jdoe));
  ASSERT_EQ(1u, users.size());
  EXPECT_EQ(std::vector<uint32_t>{qor_tag::kUserAnswer}, answerTags(reply()));

  QORPrincipalSet groups;
  ASSERT_EQ(0, authm_->getGroup(&groups, "name", "adm*", QORRealm::systemRealmID, nullptr));
  EXPECT_FALSE(groups.empty());
  // The parentheses select the count-and-value constructor: for two groups the expected list is
  // kGroupAnswer twice, one element per group returned.
  EXPECT_EQ(std::vector<uint32_t>(groups.size(), qor_tag::kGroupAnswer), answerTags(reply()));
}

}  // namespace
}  // namespace front_test
