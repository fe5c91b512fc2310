// The frame common to every operation: the right of each operation, the agent token during the
// work and the caller's afterwards, the answer, and the end of a command on broken contracts.
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/base/error.h"
#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

using ::testing::HasSubstr;

// Inputs and outputs of one call, kept outside the operation so that a test can inspect what was
// written after it returns. A new Target is made per case, which keeps one operation's output from
// being taken for another's.
struct Target {
  boost::shared_ptr<QORDirRealm> realm;
  QORAuthName user;
  QORPrincipalSet principals;
  QORSID sid;
  QORAuthName name;
  QORAuthNameType type = QORAuthNameTypeUnknown;
  QORToken token;
  QORRealmList realms;
};

// One row per operation. The last three fields select the expectations: a recordedOp means one
// back-end call, storesConfiguration means one call to the agent, and neither means a plain read
// of the registry.
struct OperationCase {
  const char* name;
  int right;
  // The call; `t` holds the outputs, aimed at the directory realm.
  std::function<int(QORAuthMLocal&, Target&)> call;
  const char* recordedOp;  // the back-end call it makes, or null when it goes to the registry
  // Whether the reply counts as answered once the work has run. The same value is expected when
  // the back end fails, so it describes the operation and not its outcome.
  bool answers;
  bool storesConfiguration;  // a registry edit that hands the configuration to the agent
};

QORAuthNameSet oneName(const QORAuthName& n) { return QORAuthNameSet{n}; }

// The table is built once and shared by the tests. Its lambdas capture nothing and take the
// request object and Target as arguments, so they stay valid when configure replaces authm_. A new
// operation needs a row here to be covered by both loops below.
const std::vector<OperationCase>& operationCases() {
  static const std::vector<OperationCase> cases = {
      {"addUser", 46,
       [](QORAuthMLocal& a, Target& t) {
         QORSecurityPrincipal p;
         p.name = t.user;
         return a.addUser(p, "pw");
       },
       "addUser", false, false},
      {"addGroup", 46,
       [](QORAuthMLocal& a, Target& t) {
         QORSecurityPrincipal p;
         p.name = t.user;
         return a.addGroup(p);
       },
       "addGroup", false, false},
      {"getUser(pattern)", 45,
       [](QORAuthMLocal& a, Target& t) {
         return a.getUser(&t.principals, "name", "*", t.realm->id, nullptr);
       },
       "getUser(pattern)", true, false},
      {"getUser(name)", 45,
       [](QORAuthMLocal& a, Target& t) { return a.getUser(&t.principals, nullptr, t.user); },
       "getUser(name)", true, false},
      {"getGroup(pattern)", 45,
       [](QORAuthMLocal& a, Target& t) {
         return a.getGroup(&t.principals, "name", "*", t.realm->id, nullptr);
       },
       "getGroup(pattern)", true, false},
      {"getGroup(name)", 45,
       [](QORAuthMLocal& a, Target& t) { return a.getGroup(&t.principals, nullptr, t.user); },
       "getGroup(name)", true, false},
      {"editUser", 46,
       [](QORAuthMLocal& a, Target& t) {
         return a.editUser(t.user, QORSecurityPrincipal(), "pw");
       },
       "editUser", false, false},
      {"editGroup", 46,
       [](QORAuthMLocal& a, Target& t) { return a.editGroup(t.user, QORSecurityPrincipal()); },
       "editGroup", false, false},
      {"addToGroup", 46,
       [](QORAuthMLocal& a, Target& t) { return a.addToGroup(t.user, oneName(t.user)); },
       "addToGroup", false, false},
      {"delFromGroup", 46,
       [](QORAuthMLocal& a, Target& t) { return a.delFromGroup(t.user, oneName(t.user)); },
       "delFromGroup", false, false},
      {"delUser", 46, [](QORAuthMLocal& a, Target& t) { return a.delUser(oneName(t.user)); },
       "delUser", false, false},
      {"delGroup", 46, [](QORAuthMLocal& a, Target& t) { return a.delGroup(oneName(t.user)); },
       "delGroup", false, false},
      {"authenticate", 47,
       [](QORAuthMLocal& a, Target& t) { return a.authenticate(&t.token, t.user, "pw"); },
       "authenticate", true, false},
      {"getAuthName", 45,
       [](QORAuthMLocal& a, Target& t) {
         // Passing the realm id confines the lookup to the directory realm. With a null id the
         // search could go on to other realms, and the row would no longer describe a single call.
         return a.getAuthName(&t.name, &t.type, QORSID(22, {1, 1000}), &t.realm->id);
       },
       "getAuthName", true, false},
      {"getSID", 45, [](QORAuthMLocal& a, Target& t) { return a.getSID(&t.sid, t.user); },
       "getSID", true, false},
      {"addRealm", 14,
       [](QORAuthMLocal& a, Target&) { return a.addRealm(dirRealm("added"), "secret"); },
       nullptr, true, true},
      {"delRealm", 14, [](QORAuthMLocal& a, Target& t) { return a.delRealm(t.realm->id); },
       nullptr, false, true},
      {"getRealm", 13, [](QORAuthMLocal& a, Target& t) { return a.getRealm(&t.realms); },
       nullptr, true, false},
      {"setRealm", 14,
       [](QORAuthMLocal& a, Target& t) {
         // The change is made on a copy, because t.realm is the same object the test configured
         // and compares against. The copy keeps the id, which identifies the realm to change.
         QORDirRealm changed(*t.realm);
         changed.name = "renamed";
         return a.setRealm(changed, nullptr);
       },
       nullptr, false, true},
  };
  return cases;
}

class CommandFrameTest : public FrontTest {
 protected:
  // Call configureWithAgent first: realm_ is null until then and is dereferenced here.
  Target target() {
    Target t;
    t.realm = realm_;
    t.user = QORAuthName("someone", "");
    t.user.realmId = realm_->id;
    return t;
  }

  // Both the realm and the provider are made anew, so call counts start at zero and a registry
  // edit by one case does not carry over to the next.
  void configureWithAgent() {
    realm_ = dirRealm("dir");
    provider_ = new RecordingProvider;
    configure({realm_}, {}, QORRealm::systemRealmID, provider_);
  }

  boost::shared_ptr<QORDirRealm> realm_;
  // Held here as well as passed to the request object, so the counters can be read after a call.
  boost::intrusive_ptr<RecordingProvider> provider_;
};

TEST_F(CommandFrameTest, WithoutItsRightEachOperationEndsWith414AndDoesNothing) {
  for (const OperationCase& c : operationCases()) {
    SCOPED_TRACE(c.name);
    configureWithAgent();
    // Resetting after the configuration is in place leaves the operation's own calls as the whole
    // record.
    RecordingBackend::reset();
    // For right 45 the caller keeps 13, 14, 46 and 47, so an operation that checked a wrong number
    // would pass and be noticed.
    grantAllBut(c.right);
    Target t = target();
    EXPECT_EQ(414, c.call(*authm_, t));
    EXPECT_EQ(414, reply().result);
    EXPECT_FALSE(reply().answered);
    EXPECT_TRUE(RecordingBackend::calls().empty()) << "a back end was made or asked";
    EXPECT_EQ(0, provider_->calls);
    EXPECT_TRUE(t.realms.empty());
    // The refused right must be the row's own, which tells this 414 apart from one raised for
    // another reason.
    EXPECT_EQ(c.right, QORAccessChecker::getClientContext().lastRefusedRight());
    EXPECT_TRUE(QORToken::getCurrent() == caller_);
    EXPECT_EQ(0, authm_->commandDepth());
  }
}

TEST_F(CommandFrameTest, WithItsRightTheWorkRunsUnderTheAgentTokenAndTheCallerIsRestored) {
  // 0 stands for success and 7 for a back-end failure. The caller's token, the answered flag and
  // the command depth must come out the same in both rounds.
  for (int failure : {0, 7}) {
    for (const OperationCase& c : operationCases()) {
      SCOPED_TRACE(std::string(c.name) + " answering " + std::to_string(failure));
      configureWithAgent();
      RecordingBackend::reset();
      RecordingBackend::responder() = [failure](const RecordedCall& rc) {
        // Initialisation succeeds even in the failing round, so that 7 can come only from the
        // operation itself.
        return rc.op == "init" ? 0 : failure;
      };
      // 0 is not among the listed rights, so nothing is erased and all five are granted.
      grantAllBut(0);
      Target t = target();
      const int result = c.call(*authm_, t);
      EXPECT_TRUE(QORToken::getCurrent() == caller_);
      EXPECT_EQ(c.answers, reply().answered);
      EXPECT_EQ(0, authm_->commandDepth());
      if (c.recordedOp != nullptr) {
        EXPECT_EQ(failure, result);
        const auto calls = callsOf(c.recordedOp);
        // This has to be an ASSERT, since the lines after it index the first element.
        ASSERT_EQ(1u, calls.size());
        EXPECT_TRUE(calls[0].underAgentToken);
        EXPECT_EQ(realm_->id, calls[0].realmId);
      } else if (c.storesConfiguration) {
        // Registry edits do not go through the responder, so they return 0 in the failing round
        // too.
        EXPECT_EQ(0, result);
        EXPECT_EQ(1, provider_->calls);
        EXPECT_TRUE(provider_->underAgentToken);
      } else {
        EXPECT_EQ(0, result);
        EXPECT_FALSE(t.realms.empty());
      }
    }
  }
}

TEST_F(CommandFrameTest, AnswersCarryTheOutputUnderTheTagOfTheOperation) {
  configureWithAgent();
  Target t = target();
  t.sid = QORSID(22, {1, 5});  // the recording back end leaves the output as it is
  ASSERT_EQ(0, authm_->getUser(&t.principals, nullptr, t.user));
  // An empty result is a valid answer: the call returns 0 and the reply has no child elements.
  EXPECT_TRUE(answerTags(reply()).empty());  // the set stayed empty: no principal elements

  ASSERT_EQ(0, authm_->getSID(&t.sid, t.user));
  EXPECT_EQ(std::vector<uint32_t>{qor_tag::kSidAnswer}, answerTags(reply()));
  ASSERT_EQ(0, authm_->authenticate(&t.token, t.user, "pw"));
  EXPECT_EQ(std::vector<uint32_t>{qor_tag::kTokenAnswer}, answerTags(reply()));
  ASSERT_EQ(0, authm_->getAuthName(&t.name, &t.type, QORSID(22, {1, 5}), &realm_->id));
  EXPECT_EQ((std::vector<uint32_t>{qor_tag::kAuthNameAnswer, qor_tag::kAuthNameTypeAnswer}),
            answerTags(reply()));
  // With a null type pointer the type element is left out of the reply, and the name element is
  // still written.
  ASSERT_EQ(0, authm_->getAuthName(&t.name, nullptr, QORSID(22, {1, 5}), &realm_->id));
  EXPECT_EQ(std::vector<uint32_t>{qor_tag::kAuthNameAnswer}, answerTags(reply()));
}

TEST_F(CommandFrameTest, BrokenContractsEndTheCommandWithInvalidArgument) {
  configureWithAgent();
  const QORAuthName user = target().user;
  // Each entry passes a null output pointer or a null realm. The fixture has granted all rights,
  // so the -1 cannot be a rights refusal. Unlike a back-end failure, it leaves the reply
  // unanswered.
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"getUser(pattern)",
       [&] { return authm_->getUser(nullptr, "name", "*", realm_->id, nullptr); }},
      {"getUser(name)", [&] { return authm_->getUser(nullptr, nullptr, user); }},
      {"getGroup(pattern)",
       [&] { return authm_->getGroup(nullptr, "name", "*", realm_->id, nullptr); }},
      {"getGroup(name)", [&] { return authm_->getGroup(nullptr, nullptr, user); }},
      {"getSID", [&] { return authm_->getSID(nullptr, user); }},
      {"getAuthName", [&] { return authm_->getAuthName(nullptr, nullptr, QORSID(), nullptr); }},
      {"authenticate", [&] { return authm_->authenticate(nullptr, user, "pw"); }},
      {"createToken",
       [&] {
         // caller_ is not privileged and would get 414 for a valid call, so -1 shows that the null
         // output is checked before the caller.
         return authm_->createToken(nullptr, QORSID(22, {1, 1}));
       }},
      {"getRealm", [&] { return authm_->getRealm(nullptr); }},
      {"addRealm", [&] { return authm_->addRealm(boost::shared_ptr<QORRealm>(), "pw"); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.first);
    RecordingBackend::reset();
    EXPECT_EQ(-1, c.second());
    EXPECT_EQ(-1, reply().result);
    EXPECT_EQ("Invalid argument", reply().message);
    EXPECT_FALSE(reply().answered);
    EXPECT_EQ(0, authm_->commandDepth());
    EXPECT_TRUE(RecordingBackend::calls().empty());
    EXPECT_EQ(0, provider_->calls);
    EXPECT_TRUE(QORToken::getCurrent() == caller_);
  }
}

TEST_F(CommandFrameTest, UnknownRealmsAndTypesWithoutFactoryPassTheManagersCodeOn) {
  // Types 0 and 1 have factories here and type 5 has none, so the realm is found but cannot be
  // served, giving -7. An id that matches no realm gives -9 instead. Both count as answered, since
  // the command itself ran to its end.
  auto orphan = plainRealm("orphan", 5);
  configure({orphan});
  QORPrincipalSet principals;
  QORAuthName name("someone", "");
  name.realmId = orphan->id;
  EXPECT_EQ(-7, authm_->getUser(&principals, nullptr, name));
  EXPECT_EQ("unsupported authentication type", reply().message);
  EXPECT_TRUE(reply().answered);

  QORGUID unknown;
  unknown.generate();
  name.realmId = unknown;
  QORSID sid;
  EXPECT_EQ(-9, authm_->getSID(&sid, name));
  EXPECT_EQ("Realm id: " + unknown.toString() + " is not found", reply().message);
  EXPECT_TRUE(reply().answered);
}

TEST_F(CommandFrameTest, LocalRequestModifiersChangeNothing) {
  configure({});
  // For a local request object these modifiers return the object itself, so calls can be chained,
  // and the transaction calls succeed with 0.
  QORAuthM* self = authm_.get();
  EXPECT_EQ(self, authm_->remote("peer", true));
  EXPECT_EQ(self, authm_->exclusive());
  EXPECT_EQ(self, authm_->connection(QORConnectionPtr(new QORConnectionPrototype)));
  EXPECT_EQ(self, authm_->session("id"));
  EXPECT_EQ(self, authm_->getThis());
  EXPECT_EQ(0, authm_->beginTransaction());
  EXPECT_EQ(0, authm_->endTransaction(QORRequestHandlerPtr(new QORRequestHandlerPrototype)));
}

}  // namespace
}  // namespace front_test
