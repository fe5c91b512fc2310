// The back-end base class: what a back end that provides nothing answers, how it is bound, and
// that its realm operations reach the manager's registry whatever realm it serves.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/backend_base.h"
#include "engine/backend_manager.h"
#include "tests/engine/engine_fixture.h"

namespace {

// Overrides nothing, so each call ends in the base class. managerOf gives the address of the
// protected manager_, which lets a test check which manager a copy belongs to.
class BareBackend : public QORAuthMBaseLocal {
 public:
  using QORAuthMBaseLocal::QORAuthMBaseLocal;
  const QORAuthMBaseLocalManager* managerOf() const { return &manager_; }
};

// The call goes through a QORAuthMBase reference, as a caller of the interface would make it. The
// name tells in a failure which slot was at fault.
struct Slot {
  const char* name;
  std::function<int(QORAuthMBase&)> call;
};

// Slots 1-13 and 18-20 with harmless arguments.
std::vector<Slot> principalSlots() {
  // The calls write their outputs here after this function has returned, so these objects have to
  // be static. The constants below can be locals because the lambdas copy them.
  static QORPrincipalSet principals;
  static QORToken token;
  static QORAuthName name;
  static QORAuthNameType type;
  static QORSID sid;
  const QORSecurityPrincipal record;
  const QORAuthName who("jdoe", "CORP");
  const QORAuthNameSet members{who};
  return {
      {"addUser", [=](QORAuthMBase& b) { return b.addUser(record, "pw"); }},
      {"addGroup", [=](QORAuthMBase& b) { return b.addGroup(record); }},
      {"getUser(pattern)",
       [](QORAuthMBase& b) { return b.getUser(&principals, "cn", "*", QORGUID(), nullptr); }},
      {"getUser(name)", [=](QORAuthMBase& b) { return b.getUser(&principals, nullptr, who); }},
      {"getGroup(pattern)",
       [](QORAuthMBase& b) { return b.getGroup(&principals, "cn", "*", QORGUID(), nullptr); }},
      {"getGroup(name)", [=](QORAuthMBase& b) { return b.getGroup(&principals, nullptr, who); }},
      {"editUser", [=](QORAuthMBase& b) { return b.editUser(who, record, "pw"); }},
      {"editGroup", [=](QORAuthMBase& b) { return b.editGroup(who, record); }},
      {"addToGroup", [=](QORAuthMBase& b) { return b.addToGroup(who, members); }},
      {"delFromGroup", [=](QORAuthMBase& b) { return b.delFromGroup(who, members); }},
      {"delUser", [=](QORAuthMBase& b) { return b.delUser(members); }},
      {"delGroup", [=](QORAuthMBase& b) { return b.delGroup(members); }},
      {"authenticate", [=](QORAuthMBase& b) { return b.authenticate(&token, who, "pw"); }},
      {"getAuthName", [](QORAuthMBase& b) { return b.getAuthName(&name, &type, sid, nullptr); }},
      {"getSID", [=](QORAuthMBase& b) { return b.getSID(&sid, who); }},
      {"createToken", [](QORAuthMBase& b) { return b.createToken(&token, sid); }},
  };
}

class BackendBaseTest : public EngineTest {
 protected:
  // The base fixture is set up first and torn down last, so the manager lives wholly inside its
  // environment.
  void SetUp() override {
    EngineTest::SetUp();
    manager_ = std::make_unique<QORAuthMBaseLocalManager>(QORAccessProviderPtr());
  }
  void TearDown() override {
    manager_.reset();
    EngineTest::TearDown();
  }
  std::unique_ptr<QORAuthMBaseLocalManager> manager_;
};

TEST_F(BackendBaseTest, ABackEndThatProvidesNothingAnswersNotImplemented) {
  BareBackend backend(*manager_);
  for (const Slot& slot : principalSlots()) {
    // A fresh message before each call. Without it, "Not implemented" left by the previous slot
    // would let one that sets no message pass.
    setErrorMessage("before");
    EXPECT_EQ(-7, slot.call(backend)) << slot.name;
    EXPECT_EQ("Not implemented", getErrorMessage()) << slot.name;
  }
}

TEST_F(BackendBaseTest, InitBindsTheVeryRecordWhetherOrNotARelatedBackEndIsGiven) {
  BareBackend backend(*manager_);
  // Without arguments getRealm returns the bound record, which is empty until init. The overload
  // with a list asks the registry instead.
  EXPECT_FALSE(backend.getRealm());

  auto record = plainRealm(1, 0);
  EXPECT_EQ(0, backend.init(record, boost::shared_ptr<QORAuthMBaseLocal>()));
  // The addresses are compared, not the contents: init must share the caller's record and not copy
  // it.
  EXPECT_EQ(record.get(), backend.getRealm().get());

  // A second back end is used so that the binding seen here comes from the init with a related
  // one.
  BareBackend other(*manager_);
  auto related = boost::make_shared<BareBackend>(*manager_);
  EXPECT_EQ(0, other.init(record, related));
  EXPECT_EQ(record.get(), other.getRealm().get());
  EXPECT_EQ(1, related.use_count());  // `related` was not kept

  // A copy serves the same record for the same manager.
  BareBackend copy(backend);
  EXPECT_EQ(record.get(), copy.getRealm().get());
  EXPECT_EQ(manager_.get(), copy.managerOf());
}

TEST_F(BackendBaseTest, RealmOperationsReachTheRegistryWhateverRealmIsBound) {
  auto config = realmConfig({dirRealm(2, "ldap://a", 1, "u")});
  ASSERT_EQ(0, manager_->reconfigure(config.get()));
  QORRealmsManager& registry = manager_->getRealmsManager();
  BareBackend backend(*manager_);  // bound to nothing

  QORRealmList fromBackend;
  QORRealmList fromRegistry;
  ASSERT_EQ(0, backend.getRealm(&fromBackend));
  ASSERT_EQ(0, registry.getRealmList(&fromRegistry));
  EXPECT_EQ(fromRegistry, fromBackend);
  // The configured realm and the system realm, which the registry lists without being told.
  EXPECT_EQ(2u, fromBackend.size());

  // Refused edits change nothing, so the registry can be asked the same and must agree.
  struct Case {
    // The same request by two routes. The registry's answer is taken as the expectation, so the
    // test fixes no codes or messages of its own.
    const char* name;
    std::function<int(QORAuthMBase&)> viaBackend;
    std::function<int()> viaRegistry;
  };
  QORRealm system;
  system.id = QORRealm::systemRealmID;
  const std::vector<Case> cases = {
      {"delRealm unknown", [](QORAuthMBase& b) { return b.delRealm(testRealmId(99)); },
       [&] { return registry.delRealm(testRealmId(99)); }},
      {"delRealm system", [](QORAuthMBase& b) { return b.delRealm(QORRealm::systemRealmID); },
       [&] { return registry.delRealm(QORRealm::systemRealmID); }},
      {"setRealm system", [&](QORAuthMBase& b) { return b.setRealm(system, nullptr); },
       [&] { return registry.setRealm(system, nullptr); }},
      {"addRealm type 0",
       [](QORAuthMBase& b) { return b.addRealm(plainRealm(5, 0), "secret"); },
       [&] { return registry.addRealm(plainRealm(5, 0), "secret"); }},
      {"getRealm null", [](QORAuthMBase& b) { return b.getRealm(nullptr); },
       [&] { return registry.getRealmList(nullptr); }},
  };
  for (const Case& c : cases) {
    // Cleared before both routes, so a message left by the registry cannot pass for one set
    // through the back end.
    clearErrorMessage();
    const int expected = c.viaRegistry();
    const std::string expectedMessage = getErrorMessage();
    clearErrorMessage();
    EXPECT_EQ(expected, c.viaBackend(backend)) << c.name;
    // Two matching successes would prove little, and they would also have changed the registry
    // between the two calls.
    EXPECT_NE(0, expected) << c.name;
    EXPECT_EQ(expectedMessage, getErrorMessage()) << c.name;
  }
  ASSERT_EQ(0, registry.getRealmList(&fromRegistry));
  // The list still held two entries from the earlier call, so a size of 2 also shows that
  // getRealmList replaces the contents and does not append.
  EXPECT_EQ(2u, fromRegistry.size());
}

TEST_F(BackendBaseTest, IsLDAPAccountAsksTheRegistryForADirectoryRealm) {
  // Two kinds of record: realm 2 is a directory record, realm 3 a plain one that only carries the
  // type.
  auto config = realmConfig({dirRealm(2, "ldap://a", 1, nullptr), plainRealm(3, 1)});
  ASSERT_EQ(0, manager_->reconfigure(config.get()));
  BareBackend backend(*manager_);

  // The domain stays empty, so the realm id is all the answer can depend on.
  auto nameIn = [](const QORGUID& realmId) {
    QORAuthName name("jdoe", "");
    name.realmId = realmId;
    return name;
  };
  // Two of the ids below belong to no realm. Asking about them is an ordinary question, so the
  // lookup must not leave an error message behind.
  setErrorMessage("before");
  EXPECT_FALSE(backend.isLDAPAccount(nameIn(QORRealm::systemRealmID)));
  EXPECT_TRUE(backend.isLDAPAccount(nameIn(testRealmId(2))));
  EXPECT_TRUE(backend.isLDAPAccount(nameIn(testRealmId(3))));  // by type, not record class
  EXPECT_FALSE(backend.isLDAPAccount(nameIn(testRealmId(99))));
  EXPECT_FALSE(backend.isLDAPAccount(nameIn(QORGUID())));
  EXPECT_EQ("before", getErrorMessage());
}

}  // namespace
