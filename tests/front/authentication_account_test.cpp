// Authentication in named and automatic realms, and tokens made without a password.
#include <string>

#include <gtest/gtest.h>

#include "framework/accounts/user_manager.h"
#include "framework/security/local_sid.h"
#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

// Serves a second authentication type with the recording back end for the scope.
struct Type2Served {
  // Type 1 is already taken by the fixture, so the second type goes under 2. The registry is a
  // process-wide instance, and FrontTest::TearDown unregisters type 1 alone, hence the destructor
  // here: without it type 2 would still be served in later tests.
  Type2Served() {
    EXPECT_EQ(0, QORAuthMBaseLocalFactory::getInstance().registerFactory<RecordingBackend>(
                     2, boost::make_shared<QORAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<
                            RecordingBackend>>()));
  }
  ~Type2Served() { QORAuthMBaseLocalFactory::getInstance().unregisterFactory(2); }
};

// The realm id is overwritten after construction, so the engine has to choose the realm itself
// instead of looking one up.
QORAuthName automatic(const std::string& user) {
  QORAuthName n(user, "");
  n.realmId = QORRealm::autoRealmID;
  return n;
}

class AuthenticationTest : public FrontTest {};

TEST_F(AuthenticationTest, AutomaticRealmFindsAFixtureUserInTheSystemRealm) {
  configure({dirRealm("dir")});
  QORToken token;
  ASSERT_EQ(0, authm_->authenticate(&token, automatic("jdoe"), "jdoe-secret"));
  EXPECT_EQ(QORRealm::systemRealmID, token.name.realmId);
  EXPECT_EQ("jdoe", token.name.name.get());
  EXPECT_EQ(QORSID(22, {1, 1000}), token.userSid);
  EXPECT_EQ(1u, token.groupSids.count(QORSID(22, {2, 100})));
  EXPECT_TRUE(reply().answered);
  EXPECT_NE(nullptr, answerChild(reply(), qor_tag::kTokenAnswer));
  EXPECT_TRUE(callsOf("authenticate").empty());  // the system realm accepted first
  // Authenticating fills the output token and leaves the thread of work with the caller's
  // identity: the new token does not become the current one.
  EXPECT_TRUE(QORToken::getCurrent() == caller_);
}

// The back end's own code 5 does not reach the caller. Once the system realm and the directory
// realm have both refused, the result is 414. The token's name still carries the id of the last
// realm tried, so a realm id in the token is no sign of success.
TEST_F(AuthenticationTest, AutomaticRealmWithWrongCredentialsEverywhereEndsWith414) {
  auto dir = dirRealm("dir");
  configure({dir});
  RecordingBackend::responder() = [](const RecordedCall& c) {
    return c.op == "authenticate" ? 5 : 0;
  };
  QORToken token;
  EXPECT_EQ(414, authm_->authenticate(&token, automatic("jdoe"), "wrong"));
  EXPECT_FALSE(reply().answered);
  EXPECT_EQ(1u, callsOf("authenticate").size());
  EXPECT_EQ(dir->id, token.name.realmId);  // the realm tried last
}

TEST_F(AuthenticationTest, AutomaticRealmTriesDirectoryRealmsInListOrderOnly) {
  // With type 2 served, the realm "other" could be asked, so its absence from the calls shows that
  // it was passed over for its type and not for want of a factory.
  Type2Served type2;
  auto first = dirRealm("first");
  auto other = plainRealm("other", 2);
  auto second = dirRealm("second");
  auto third = dirRealm("third");
  configure({first, other, second, third});
  // Traced through the list: "first" answers 5, "other" is skipped, "second" answers 0 and ends
  // the search, so "third" is not reached and two calls are recorded.
  RecordingBackend::responder() = [&](const RecordedCall& c) {
    return c.op == "authenticate" && c.realmId != second->id ? 5 : 0;
  };
  QORToken token;
  ASSERT_EQ(0, authm_->authenticate(&token, automatic("diruser"), "pw"));
  const auto calls = callsOf("authenticate");
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(first->id, calls[0].realmId);
  EXPECT_EQ(second->id, calls[1].realmId);
  EXPECT_EQ(second->id, token.name.realmId);
  EXPECT_TRUE(reply().answered);
}

TEST_F(AuthenticationTest, NamedRealmAnswersWithTheBackEndsResultWhateverItIs) {
  configure({});
  QORAuthName name("jdoe", "");
  name.realmId = QORRealm::systemRealmID;
  QORToken token;
  EXPECT_EQ(0, authm_->authenticate(&token, name, "jdoe-secret"));
  EXPECT_EQ(QORSID(22, {1, 1000}), token.userSid);
  EXPECT_NE(0, authm_->authenticate(&token, name, "wrong"));
  // A named realm's refusal is still an answer. This differs from the automatic realm, where a
  // failed search leaves the reply unanswered.
  EXPECT_TRUE(reply().answered);

  // A newly generated id matches no configured realm, which gives -9 and a message quoting that
  // id.
  name.realmId.generate();
  EXPECT_EQ(-9, authm_->authenticate(&token, name, "jdoe-secret"));
  EXPECT_EQ("Realm id: " + name.realmId.toString() + " is not found", reply().message);
  EXPECT_TRUE(reply().answered);
}

class CreateTokenTest : public FrontTest {
 protected:
  // The base set-up must run first: it creates localEid_, the parent of the hosted environment,
  // and makes caller_ current, which is then replaced by the privileged token. The directory realm
  // answers -5 to name lookups, so it never claims a SID in these tests.
  void SetUp() override {
    FrontTest::SetUp();
    hosted_ = newEid();
    configure({dirRealm("dir")}, {{hosted_, localEid_}});
    privileged_.userSid = QORSID::createWellKnownSID(4);
    privileged_.name = QORAuthName("agent-caller", "");
    QORToken::setCurrent(privileged_);
    RecordingBackend::responder() = [](const RecordedCall& c) {
      return c.op == "getAuthName" ? -5 : 0;
    };
  }
  QOREID hosted_;
  QORToken privileged_;
};

// The SID is one that yields a token for the privileged caller in the next test, so the caller's
// identity alone causes the 414.
TEST_F(CreateTokenTest, ANonPrivilegedCallerIsRefusedBeforeAnyLookup) {
  QORToken::setCurrent(caller_);
  QORToken token;
  EXPECT_EQ(414, authm_->createToken(&token, QORLocalSID(7, QORLocalSID::kUser, hosted_).getSID()));
  EXPECT_FALSE(reply().answered);
  EXPECT_TRUE(RecordingBackend::calls().empty()) << "getAuthName asked a back end";
  EXPECT_EQ(QORSID(), token.userSid);
}

TEST_F(CreateTokenTest, UsersOfHostedEnvironmentsGetATokenBuiltFromTheirSid) {
  // Each pair holds a local SID kind and the number of the well-known group that belongs in its
  // token.
  const std::vector<std::pair<int, int>> kinds = {{QORLocalSID::kUser, 9},
                                                  {QORLocalSID::kSecondUser, 10}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.first);
    const QORSID sid = QORLocalSID(7, kind.first, hosted_).getSID();
    QORToken token;
    ASSERT_EQ(0, authm_->createToken(&token, sid));
    EXPECT_EQ(sid, token.userSid);
    // The sets are compared whole, so an extra group fails as well as a missing one. For kUser the
    // expected members are the environment's group SID with number 0, well-known SID 9 and the
    // user's own SID.
    const std::set<QORSID> groups = {QORLocalSID(0, QORLocalSID::kGroup, hosted_).getSID(),
                                     QORSID::createWellKnownSID(kind.second), sid};
    EXPECT_EQ(groups, token.groupSids);
    EXPECT_TRUE(reply().answered);
    EXPECT_TRUE(QORToken::getCurrent() == privileged_);
  }
  // The nested name lookup asked the directory realm as a command of its own.
  EXPECT_FALSE(callsOf("getAuthName").empty());
}

TEST_F(CreateTokenTest, WithoutRight45TheNestedLookupIsRefusedAndTheBuilderStillServes) {
  // Right 45 guards getAuthName. Taking it away stops the nested lookup before a back end is
  // asked, yet the token is still built, because the builder works from the SID and does not need
  // the lookup to succeed.
  grantAllBut(45);
  const QORSID sid = QORLocalSID(3, QORLocalSID::kUser, hosted_).getSID();
  QORToken token;
  ASSERT_EQ(0, authm_->createToken(&token, sid));
  EXPECT_EQ(sid, token.userSid);
  EXPECT_TRUE(callsOf("getAuthName").empty());
}

TEST_F(CreateTokenTest, SidsThatNoRealmAndNoEnvironmentUserOwnAreInvalid) {
  // Each entry breaks one condition: the first has a known environment but the wrong kind, the
  // second the right kind but an unknown environment, and the third is no environment SID at all.
  const std::vector<std::pair<const char*, QORSID>> sids = {
      {"group of a hosted environment", QORLocalSID(7, QORLocalSID::kGroup, hosted_).getSID()},
      {"user of an unknown environment", QORLocalSID(7, QORLocalSID::kUser, newEid()).getSID()},
      {"operating-system account", QORSID(22, {1, 1000})},
  };
  for (const auto& c : sids) {
    SCOPED_TRACE(c.first);
    QORToken token;
    EXPECT_EQ(-2, authm_->createToken(&token, c.second));
    EXPECT_EQ("invalid sid", reply().message);
    EXPECT_FALSE(reply().answered);
    EXPECT_EQ(QORSID(), token.userSid);
  }
}


// orphan's stored password is empty: whether PAM lets an empty password in is up to its
// modules, so the engine refuses one before any realm is asked.
TEST_F(AuthenticationTest, AnEmptyPasswordIsRefusedBeforeAnyRealmIsAsked) {
  auto dir = dirRealm("dir");
  configure({dir});
  QORToken token;
  // The same refusal has two codes: 414 when the realm is automatic, -2 when it is named, for the
  // system realm and a directory realm alike.
  EXPECT_EQ(414, authm_->authenticate(&token, automatic("orphan"), ""));
  EXPECT_FALSE(token.userSid.isValid());
  QORAuthName inSystem("orphan", "");
  inSystem.realmId = QORRealm::systemRealmID;
  EXPECT_EQ(-2, authm_->authenticate(&token, inSystem, ""));
  EXPECT_FALSE(token.userSid.isValid());
  QORAuthName inDirectory("jdoe", "");
  inDirectory.realmId = dir->id;
  EXPECT_EQ(-2, authm_->authenticate(&token, inDirectory, ""));
  EXPECT_FALSE(reply().answered);
  EXPECT_TRUE(callsOf("authenticate").empty()) << "a back end was asked";
  // The user manager refuses one too, for callers that reach it directly.
  QORUserMLocal users{QORAccessProviderPtr()};
  // This call bypasses the request object, so the refusal has to come from the manager's own
  // check.
  EXPECT_NE(0, users.authenticate(&token, QORUserNameID("orphan", -1), "", ""));
  EXPECT_FALSE(token.userSid.isValid());
}

}  // namespace
}  // namespace front_test
