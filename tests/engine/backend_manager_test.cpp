// The back-end manager and its error back end: which back end a realm gets, when it is made and
// bound, what is cached, and what a reconfiguration keeps.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "engine/backend_manager.h"
#include "framework/base/log.h"
#include "system/system_backend.h"
#include "tests/engine/engine_fixture.h"

namespace {

using AuthMInvalid = QORAuthMBaseLocalManager::AuthMInvalid;

// No factory for type 1 is registered here. Tests that want recording back ends call registerType1
// themselves, and one test depends on its absence.
class ManagerTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    manager_ = std::make_unique<QORAuthMBaseLocalManager>(QORAccessProviderPtr());
  }
  void TearDown() override {
    manager_.reset();
    EngineTest::TearDown();
  }

  // Replaces the whole configuration: a realm that is not listed is gone afterwards. A failed
  // ASSERT leaves only this helper, and the calling test continues.
  void load(const QORRealmList& realms) {
    auto config = realmConfig(realms);
    ASSERT_EQ(0, manager_->reconfigure(config.get()));
  }
  boost::shared_ptr<QORAuthMBaseLocal> get(uint64_t n) {
    return manager_->getAuthM(testRealmId(n));
  }
  // The registry's own record of a configured directory realm.
  QORDirRealm& recordOf(uint64_t n) {
    // Changes made through the returned reference reach the record that getAuthM uses later. The
    // reference holds only as long as the registry keeps that record.
    auto record = boost::dynamic_pointer_cast<QORDirRealm>(
        manager_->getRealmsManager().getRealm(testRealmId(n)));
    EXPECT_TRUE(record);
    return *record;
  }
  // The call list is shared by all recording back ends, so this counts over every realm. The
  // system back end is of another class and does not appear.
  static int initCalls() {
    int count = 0;
    for (const auto& call : RecordingBackend::calls()) count += call.op == "init";
    return count;
  }
  // Searches from the newest call backwards, because other operations may have been recorded
  // since. The static fallback keeps the returned reference valid after a reported failure.
  static const RecordedCall& lastInit() {
    for (auto it = RecordingBackend::calls().rbegin(); it != RecordingBackend::calls().rend();
         ++it) {
      if (it->op == "init") return *it;
    }
    static const RecordedCall none;
    ADD_FAILURE() << "no init recorded";
    return none;
  }
  // 0 means that the back end is not an error back end, so a test for a given code also checks the
  // class.
  static int errorCodeOf(const boost::shared_ptr<QORAuthMBaseLocal>& backend) {
    auto invalid = boost::dynamic_pointer_cast<AuthMInvalid>(backend);
    return invalid ? invalid->getErrorCode() : 0;
  }

  std::unique_ptr<QORAuthMBaseLocalManager> manager_;
};

// False for an error back end and for a null pointer alike.
bool isRecording(const boost::shared_ptr<QORAuthMBaseLocal>& backend) {
  return boost::dynamic_pointer_cast<RecordingBackend>(backend) != nullptr;
}

// --- getAuthM -----------------------------------------------------------------------------

TEST_F(ManagerTest, ARealmGetsOneBackEndBoundOnceToTheRegistrysRecord) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u")});

  auto first = get(2);
  auto second = get(2);
  ASSERT_TRUE(isRecording(first));
  // The same object twice and a single init: the second call was answered from the cache.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(1, initCalls());
  EXPECT_EQ(manager_->getRealmsManager().getRealm(testRealmId(2)).get(), first->getRealm().get());

  // The system realm is not in the loaded configuration and needs no registration by the test. Its
  // record is the first of the class's well-known realms.
  auto system = manager_->getAuthM(QORRealm::systemRealmID);
  ASSERT_TRUE(boost::dynamic_pointer_cast<QORAuthMSystemLocal>(system));
  EXPECT_EQ(system.get(), manager_->getAuthM(QORRealm::systemRealmID).get());
  EXPECT_EQ(QORAuthMSystemLocal::getWellKnownRealms().front().get(), system->getRealm().get());
}

TEST_F(ManagerTest, AnUnknownRealmGetsAnUncachedErrorBackEndUntilItExists) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  const std::string notFound = "Realm id: " + testRealmId(7).toString() + " is not found";

  auto invalid = get(7);
  EXPECT_EQ(-9, errorCodeOf(invalid));
  EXPECT_EQ(notFound, getErrorMessage());
  EXPECT_FALSE(invalid->getRealm());
  // The error back end repeats the code it was made with and leaves the message alone, so the
  // caller still reads why the realm had no back end.
  EXPECT_EQ(-9, invalid->addUser(QORSecurityPrincipal(), "pw"));
  EXPECT_EQ(notFound, getErrorMessage());
  QORToken token;
  // createToken is not among the operations that repeat the code. It gives the base class's answer
  // and replaces the message.
  EXPECT_EQ(-7, invalid->createToken(&token, QORSID()));
  EXPECT_EQ("Not implemented", getErrorMessage());

  // Its realm operations still reach the registry.
  clearErrorMessage();
  // The registry is asked first, and its code and message become the expectation for the same call
  // through the error back end.
  const int direct = manager_->getRealmsManager().delRealm(testRealmId(7));
  const std::string directMessage = getErrorMessage();
  clearErrorMessage();
  EXPECT_EQ(direct, invalid->delRealm(testRealmId(7)));
  EXPECT_EQ(directMessage, getErrorMessage());

  // The first error back end is still held, so its address cannot have been reused. Different
  // addresses mean that a new one was made.
  EXPECT_NE(invalid.get(), get(7).get());
  load({dirRealm(7, "ldap://a", 1, nullptr)});
  // Needs no dropAuthM in between, because the error back end was never kept.
  EXPECT_TRUE(isRecording(get(7)));
}

TEST_F(ManagerTest, ATypeWithoutFactoryIsUnsupportedUntilOneIsRegistered) {
  load({dirRealm(2, "ldap://a", 1, "u")});

  auto invalid = get(2);
  // The realm exists, so this is -7 and not the -9 of an unknown realm.
  EXPECT_EQ(-7, errorCodeOf(invalid));
  EXPECT_EQ("unsupported authentication type", getErrorMessage());
  QORToken token;
  EXPECT_EQ(-7, invalid->authenticate(&token, QORAuthName("u", ""), "pw"));

  // Registering is enough: the next getAuthM looks for a factory again, with no new configuration.
  ASSERT_EQ(0, RecordingBackend::registerType1());
  EXPECT_TRUE(isRecording(get(2)));
}

TEST_F(ManagerTest, AFailedInitGivesAnErrorBackEndWithItsCodeAndIsRetried) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u")});
  bool fail = true;
  // The flag is captured by reference, so clearing it below changes the answer without a new
  // responder. All calls other than init succeed.
  RecordingBackend::responder() = [&fail](const RecordedCall& call) {
    return call.op == "init" && fail ? 5 : 0;
  };

  auto invalid = get(2);
  EXPECT_EQ(5, errorCodeOf(invalid));
  QORSID sid;
  EXPECT_EQ(5, invalid->getSID(&sid, QORAuthName("u", "")));

  fail = false;
  auto real = get(2);
  EXPECT_TRUE(isRecording(real));
  // One init that failed and one that worked. The line below then checks that the working back end
  // was cached.
  EXPECT_EQ(2, initCalls());
  EXPECT_EQ(real.get(), get(2).get());
}

TEST_F(ManagerTest, DropAuthMForgetsTheCachedBackEnd) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u")});
  auto first = get(2);
  manager_->dropAuthM(testRealmId(2));
  // An id that was never cached is accepted and changes nothing.
  manager_->dropAuthM(testRealmId(99));
  // first keeps the dropped back end alive, so a new one cannot turn up at the same address.
  EXPECT_NE(first.get(), get(2).get());
  EXPECT_EQ(2, initCalls());
}

// --- the related back end -----------------------------------------------------------------

struct RelatedCase {
  const char* name;
  const char* directory;
  int number;
  const char* login;     // of the new realm; the cached one has "u"
  const char* password;  // of the new realm; the cached one has "p"
  bool related;
};
// Found by GoogleTest when it prints a parameter. Without it, a failure would show the raw bytes
// of the struct.
void PrintTo(const RelatedCase& c, std::ostream* os) { *os << c.name; }

class RelatedTest : public ManagerTest, public ::testing::WithParamInterface<RelatedCase> {};

TEST_P(RelatedTest, TheCachedDirectoryBackEndIsRelatedExactlyWhenAllThreeFieldsMatch) {
  const RelatedCase& c = GetParam();
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u"), dirRealm(3, c.directory, c.number, c.login)});
  // The passwords go straight into the registry's records, since dirRealm takes none. This has to
  // happen before the first get, because the comparison is made while a back end is being created.
  recordOf(2).credentials.password.set("p");
  if (c.password != nullptr) recordOf(3).credentials.password.set(c.password);

  auto cached = get(2);
  // Nothing was cached yet, so the first back end has no relative.
  EXPECT_EQ(nullptr, lastInit().related);
  ASSERT_TRUE(isRecording(get(3)));
  // The address must be that of realm 2's back end, not merely non-null.
  EXPECT_EQ(c.related ? cached.get() : nullptr, lastInit().related);
}

// Each row but the first changes one field, so each field is shown to count on its own.
// directoryCase shows that the comparison is case-sensitive. The names become test names and must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Fields, RelatedTest,
    ::testing::Values(RelatedCase{"same", "ldap://a", 1, "u", "p", true},
                      RelatedCase{"directory", "ldap://b", 1, "u", "p", false},
                      RelatedCase{"directoryCase", "LDAP://A", 1, "u", "p", false},
                      RelatedCase{"number", "ldap://a", 2, "u", "p", false},
                      RelatedCase{"login", "ldap://a", 1, "v", "p", false},
                      RelatedCase{"noLogin", "ldap://a", 1, nullptr, "p", false},
                      RelatedCase{"password", "ldap://a", 1, "u", "q", false},
                      RelatedCase{"noPassword", "ldap://a", 1, "u", nullptr, false}),
    [](const ::testing::TestParamInfo<RelatedCase>& info) { return info.param.name; });

TEST_F(ManagerTest, RelatedIsTheFirstMatchInRealmIdOrderAndOnlyForDirectoryRecords) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  // Listed as 4, 2, 6 and requested in the same order, so for realm 6 both cached back ends match.
  // Only the order by id picks 2. None has a login, which shows that two unset logins count as
  // equal.
  load({dirRealm(4, "ldap://a", 1, nullptr), dirRealm(2, "ldap://a", 1, nullptr),
        dirRealm(6, "ldap://a", 1, nullptr), plainRealm(8, 1)});
  get(4);
  auto lowest = get(2);
  get(6);
  EXPECT_EQ(lowest.get(), lastInit().related);

  // A plain record of the directory type is not a directory realm: nothing is related.
  ASSERT_TRUE(isRecording(get(8)));
  EXPECT_EQ(nullptr, lastInit().related);
}

// A back end whose init reports success without binding itself.
class UnboundBackend : public QORAuthMBaseLocal {
 public:
  explicit UnboundBackend(QORAuthMBaseLocalManager& manager) : QORAuthMBaseLocal(manager) {}
  static const QORRealmList& getWellKnownRealms() {
    static const QORRealmList none;
    return none;
  }
  // Shared by all instances, since the test never holds the back end while init runs. The pointers
  // serve for comparison only and are not followed.
  static std::vector<const void*>& relatedSeen() {
    static std::vector<const void*> seen;
    return seen;
  }
  // The record is dropped although the answer is 0, so getRealm stays empty on a back end that the
  // manager takes for a good one.
  int init(boost::shared_ptr<QORRealm>, boost::shared_ptr<QORAuthMBaseLocal> related) override {
    relatedSeen().push_back(related.get());
    return 0;
  }
};

TEST_F(ManagerTest, ACachedBackEndBoundToNoRealmIsSkippedInTheRelatedWalk) {
  // Takes type 1, which the other tests give to the recording back end.
  ASSERT_EQ(0, QORAuthMBaseLocalFactory::getInstance().registerFactory<UnboundBackend>(
                   1, boost::make_shared<
                          QORAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<UnboundBackend>>()));
  // The two realms agree in all compared fields. If the first back end were bound, it would be
  // passed to the second as related.
  load({dirRealm(2, "ldap://a", 1, "u"), dirRealm(3, "ldap://a", 1, "u")});
  std::vector<std::string> logged;
  // The sink refers to the local vector above, so the previous one is put back before the first
  // ASSERT could leave the test.
  auto previous = Logger::setSink([&logged](const std::string& line) { logged.push_back(line); });

  // The list is static and may hold entries from an earlier run in the same process. The index
  // used below counts from an empty list.
  UnboundBackend::relatedSeen().clear();
  auto first = get(2);
  auto second = get(3);
  Logger::setSink(previous);

  EXPECT_NE(first.get(), second.get());
  ASSERT_EQ(2u, UnboundBackend::relatedSeen().size());
  // Entry 1 belongs to realm 3. The unbound back end of realm 2 was passed over without ending the
  // walk in an error.
  EXPECT_EQ(nullptr, UnboundBackend::relatedSeen()[1]);
  EXPECT_FALSE(logged.empty());  // the broken contract is reported
}

// --- reconfigure --------------------------------------------------------------------------

TEST_F(ManagerTest, ReconfigureDropsOnlyTheBackEndsOfRealmsThatAreGone) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u"), dirRealm(3, "ldap://b", 1, "u")});
  auto gone = get(2);
  auto kept = get(3);
  auto system = manager_->getAuthM(QORRealm::systemRealmID);
  // A plain pointer is enough here, because the kept back end still holds its record after the
  // registry has replaced it.
  const QORRealm* oldRecord = kept->getRealm().get();

  // Realm 3 stays with a changed record; its back end stays as it was.
  load({dirRealm(3, "ldap://changed", 9, "w")});
  // Reconfiguring goes by realm id alone. To have the changed record take effect, the cached back
  // end must be dropped with dropAuthM.
  EXPECT_EQ(kept.get(), get(3).get());
  EXPECT_EQ(oldRecord, kept->getRealm().get());
  EXPECT_EQ(system.get(), manager_->getAuthM(QORRealm::systemRealmID).get());
  EXPECT_EQ(-9, errorCodeOf(get(2)));
  // The two inits from before the reload. Fetching realm 3 again made none, and realm 2 now gets
  // an error back end.
  EXPECT_EQ(2, initCalls());

  // No message: the held one is read again.
  EXPECT_EQ(0, manager_->reconfigure(nullptr));
  EXPECT_EQ(kept.get(), get(3).get());
}

TEST_F(ManagerTest, ReconfigureWithAnEmptyCacheOnlyReloadsTheRegistry) {
  // Null means to reload the held configuration, so it fails until one has been accepted.
  EXPECT_EQ(-1, manager_->reconfigure(nullptr));  // nothing held yet
  auto config = realmConfig({dirRealm(2, "ldap://a", 1, "u")});
  EXPECT_EQ(0, manager_->reconfigure(config.get()));
  EXPECT_TRUE(manager_->getRealmsManager().getRealm(testRealmId(2)));
  // The registry took a duplicate: the caller's message is still its own.
  EXPECT_NE(config.get(), manager_->getRealmsManager().getConfig());
}

TEST_F(ManagerTest, ReconfigureKeepsTheCacheWhenTheRegistryRefusesTheConfiguration) {
  ASSERT_EQ(0, RecordingBackend::registerType1());
  load({dirRealm(2, "ldap://a", 1, "u")});
  auto cached = get(2);

  // A message without the agent section is refused as a whole. The cache may be pruned only after
  // the registry has accepted the new realms, or a bad message would cost working back ends.
  QORMessage noAgentSection;
  clearErrorMessage();
  EXPECT_EQ(-1, manager_->reconfigure(&noAgentSection));
  EXPECT_FALSE(getErrorMessage().empty());
  EXPECT_EQ(cached.get(), get(2).get());
  // Still the single init from the start, so the back end was neither dropped nor made again.
  EXPECT_EQ(1, initCalls());
}

// --- AuthMInvalid -------------------------------------------------------------------------

TEST_F(ManagerTest, AnErrorBackEndAnswersItsCodeAndFillsNothing) {
  // An empty list leaves the system realm alone in the registry, which the last check counts on.
  load({});
  // Made directly, with a code that the manager does not produce in these tests, so a 42 can only
  // be the one given here.
  AuthMInvalid invalid(42, *manager_);

  // Outputs that must come back untouched.
  QORPrincipalSet principals;
  // The outputs start with values of their own, so clearing or resetting one would show up as well
  // as filling it.
  auto someone = boost::make_shared<QORSecurityPrincipal>();
  someone->name = QORAuthName("kept", "");
  principals.insert(someone);
  QORToken token;
  token.name = QORAuthName("kept", "");
  QORAuthName name("kept", "");
  QORAuthNameType type = QORAuthNameTypeAlias;
  QORSID sid(5, {21, 1});

  const QORSecurityPrincipal record;
  const QORAuthName who("jdoe", "");
  const QORAuthNameSet members{who};
  struct Slot {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  // Three slots answer -7: the two pattern searches and createToken. They keep the base class's
  // behaviour, and the others repeat the code.
  const std::vector<Slot> slots = {
      {"addUser", [&] { return invalid.addUser(record, "pw"); }, 42},
      {"addGroup", [&] { return invalid.addGroup(record); }, 42},
      {"getUser(pattern)",
       [&] { return invalid.getUser(&principals, "cn", "*", QORGUID(), nullptr); }, -7},
      {"getUser(name)", [&] { return invalid.getUser(&principals, nullptr, who); }, 42},
      {"getGroup(pattern)",
       [&] { return invalid.getGroup(&principals, "cn", "*", QORGUID(), nullptr); }, -7},
      {"getGroup(name)", [&] { return invalid.getGroup(&principals, nullptr, who); }, 42},
      {"editUser", [&] { return invalid.editUser(who, record, "pw"); }, 42},
      {"editGroup", [&] { return invalid.editGroup(who, record); }, 42},
      {"addToGroup", [&] { return invalid.addToGroup(who, members); }, 42},
      {"delFromGroup", [&] { return invalid.delFromGroup(who, members); }, 42},
      {"delUser", [&] { return invalid.delUser(members); }, 42},
      {"delGroup", [&] { return invalid.delGroup(members); }, 42},
      {"authenticate", [&] { return invalid.authenticate(&token, who, "pw"); }, 42},
      {"getAuthName", [&] { return invalid.getAuthName(&name, &type, sid, nullptr); }, 42},
      {"getSID", [&] { return invalid.getSID(&sid, who); }, 42},
      {"createToken", [&] { return invalid.createToken(&token, sid); }, -7},
  };
  for (const Slot& slot : slots) {
    // Stands for the reason that getAuthM left behind. Slots that answer 42 must keep it for the
    // caller, while those that answer -7 put their own message in its place.
    setErrorMessage("from getAuthM");
    EXPECT_EQ(slot.expected, slot.call()) << slot.name;
    EXPECT_EQ(slot.expected == 42 ? "from getAuthM" : "Not implemented", getErrorMessage())
        << slot.name;
  }
  ASSERT_EQ(1u, principals.size());
  EXPECT_EQ(someone.get(), principals.begin()->get());
  EXPECT_EQ(QORAuthName("kept", ""), token.name);
  // Only the name was set above, so an untouched token still has the default SID.
  EXPECT_TRUE(token.userSid == QORSID());
  EXPECT_EQ(QORAuthName("kept", ""), name);
  EXPECT_EQ(QORAuthNameTypeAlias, type);
  EXPECT_TRUE(sid == QORSID(5, {21, 1}));

  EXPECT_FALSE(invalid.getRealm());
  QORRealmList list;
  // Bound to no realm, it still lists the registry's realms: its realm operations do not repeat
  // the error code.
  EXPECT_EQ(0, invalid.getRealm(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(QORRealm::systemRealmID, list.front()->id);
}

}  // namespace
