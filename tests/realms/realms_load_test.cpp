// Loading the realm registry from the agent configuration, and its lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "realms/realms_manager.h"
#include "tests/realms/realm_test_support.h"

namespace {

// Compared with find as a substring, so whatever the logger puts before or after this text does
// not matter. The error message holds the same sentence without the bracketed prefix.
const char kBuiltinLogLine[] =
    "[QORAuthMLocal::reconfigure] Invalid builtin realm id in authm configuration";

using RealmLoadTest = RealmRegistryTest;

// Each case cuts the configuration off at a different depth, and each load still returns 0. The
// third case names a built-in id that no realm carries and still succeeds, so the built-in check
// does not run when the realm list element is absent. An empty realm list is different: there the
// same kind of id gives -8.
TEST_F(RealmLoadTest, MissingSectionsServeTheWellKnownRealmsOnly) {
  struct Case {
    const char* what;
    ConfigShape shape;
  };
  const QORGUID named = newId();
  ConfigShape no1858;
  no1858.authSection = false;
  ConfigShape no1021;
  no1021.authConfig = false;
  ConfigShape no1960 = withBuiltin(named);
  no1960.realmList = false;
  for (const Case& c :
       {Case{"no 1858", no1858}, Case{"no 1021", no1021}, Case{"no 1960", no1960}}) {
    SCOPED_TRACE(c.what);
    QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
    // In all three shapes makeConfig returns before its realm loop, so the "ignored" realm never
    // gets into the message.
    EXPECT_EQ(registry.reconfigure(makeConfig({plainRealm(newId(), "ignored")}, c.shape)), 0);
    QORRealmList list;
    ASSERT_EQ(registry.getRealmList(&list), 0);
    // The list elements are shared pointers, so this compares object identity: the registry must
    // hand out the very records of the factory, not equal copies.
    EXPECT_EQ(list, wellKnown());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front()->id, QORRealm::systemRealmID);
    // Once 1021 is there, its 2016 has become the built-in id even without a realm list.
    EXPECT_EQ(registry.getBuiltinRealmID(), c.shape.hasBuiltinId ? named : QORRealm::sqlRealmID);
  }
}

// A fresh registry starts with the SQL id as its built-in id, and a configuration without 2016
// leaves that in place. The well-known realms do not carry this id, so the load succeeds only if a
// configured realm does: "other" alone gives -8, a realm with the SQL id gives 0.
TEST_F(RealmLoadTest, WithoutBuiltinElementTheSqlIdMustBeCarriedByARealm) {
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  EXPECT_EQ(registry.getBuiltinRealmID(), QORRealm::sqlRealmID);

  EXPECT_EQ(registry.reconfigure(makeConfig({plainRealm(newId(), "other")})), -8);
  EXPECT_EQ(getErrorMessage(), "Invalid builtin realm id in authm configuration");
  ASSERT_EQ(logLines_.size(), 1u);
  EXPECT_NE(logLines_[0].find(kBuiltinLogLine), std::string::npos);
  // After the failed check the configured realm is gone as well, and the registry still serves the
  // well-known ones.
  QORRealmList list;
  registry.getRealmList(&list);
  EXPECT_EQ(list, wellKnown());

  // The first load left one line in the log; it is cleared so that the emptiness check below
  // covers the second load alone.
  logLines_.clear();
  auto sql = plainRealm(QORRealm::sqlRealmID, "SQL");
  EXPECT_EQ(registry.reconfigure(makeConfig({sql})), 0);
  EXPECT_TRUE(logLines_.empty());
  auto loaded = registry.getRealm(QORRealm::sqlRealmID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "SQL");
  // plainRealm does not set the flag, so the 1 comes from the match with the built-in id during
  // loading.
  EXPECT_EQ(loaded->builtin, 1);
}

// The elements are written as A, session, B and must come back as A, B and then the well-known
// realms. That puts the first well-known record at index 2, which the later checks rely on.
TEST_F(RealmLoadTest, ConfiguredRealmsStandAheadOfWellKnownInElementOrder) {
  auto session = plainRealm(QORRealm::sessionRealmID, "session");
  auto a = dirRealm(newId(), "A", "ldap://a", "cn=a");
  auto b = plainRealm(newId(), "B");
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  ASSERT_EQ(registry.reconfigure(makeConfig({a, session, b}, withBuiltin(QORRealm::systemRealmID))),
            0);

  QORRealmList list;
  ASSERT_EQ(registry.getRealmList(&list), 0);
  std::vector<QORGUID> expected = {a->id, b->id};
  for (const auto& r : wellKnown()) expected.push_back(r->id);
  EXPECT_EQ(idsOf(list), expected);  // the session realm is dropped
  EXPECT_EQ(list[2], wellKnown().front());
  // The session realm is left out silently, unlike duplicates and reserved ids, which each log a
  // warning.
  EXPECT_TRUE(logLines_.empty());

  // Lookups find the same object every time.
  auto dir = boost::dynamic_pointer_cast<QORDirRealm>(registry.getRealm(a->id));
  // The cast succeeds only if the element was read back as the derived type, so the directory
  // fields survive the trip through the message.
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->directory, "ldap://a");
  EXPECT_EQ(dir, registry.getRealm(a->id));
  EXPECT_EQ(dir, list[0]);
  EXPECT_FALSE(registry.getRealm(QORRealm::sessionRealmID));
  EXPECT_FALSE(registry.getRealm(newId()));
  EXPECT_EQ(list[2]->builtin, 1);
  EXPECT_EQ(list[0]->builtin, 0);
}

// A hand-edited file: a second element with an id in use, and configured realms that carry
// the id of a realm that is no configured one. Each is dropped with a warning that names it;
// the rest loads.
TEST_F(RealmLoadTest, DuplicateAndReservedIdsAreDroppedWithAWarning) {
  const QORGUID shared = newId();
  auto first = plainRealm(shared, "first");
  auto second = dirRealm(shared, "second", "ldap://second", "cn=second");
  auto asSystem = dirRealm(QORRealm::systemRealmID, "posing as system", "ldap://x", "cn=x");
  auto asExternal = plainRealm(QORRealm::externalSystemRealmID, "posing as external");
  auto asAuto = plainRealm(QORRealm::autoRealmID, "posing as auto");
  auto plain = plainRealm(newId(), "plain");
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  // The built-in id is the system id, which the well-known record carries, so dropping the element
  // that poses as system does not fail the load.
  ASSERT_EQ(registry.reconfigure(makeConfig({first, asSystem, second, asExternal, asAuto, plain},
                                            withBuiltin(QORRealm::systemRealmID))),
            0);
  QORRealmList list;
  ASSERT_EQ(registry.getRealmList(&list), 0);
  std::vector<QORGUID> expected = {shared, plain->id};
  for (const auto& r : wellKnown()) expected.push_back(r->id);
  EXPECT_EQ(idsOf(list), expected);
  EXPECT_EQ(registry.getRealm(shared)->name, "first");
  // A lookup by the reserved id must give the factory's own record, not the configured element
  // that used the same id.
  EXPECT_EQ(registry.getRealm(QORRealm::systemRealmID), wellKnown().front());
  const struct {
    const char* element;
    const char* name;
  } dropped[] = {{"element 2", "posing as system"},
                 {"element 3", "second"},
                 {"element 4", "posing as external"},
                 {"element 5", "posing as auto"}};
  // This has to be a fatal check, because the loop below indexes four log lines.
  ASSERT_EQ(logLines_.size(), 4u) << ::testing::PrintToString(logLines_);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(logLines_[i].find(dropped[i].element), std::string::npos) << logLines_[i];
    EXPECT_NE(logLines_[i].find(dropped[i].name), std::string::npos) << logLines_[i];
  }
  // Removing the realm removes the ignored duplicate too, so it cannot come back.
  ASSERT_EQ(registry.delRealm(shared), 0) << getErrorMessage();
  // Looks at the held message rather than the realm list, since the list never contained the
  // duplicate. Had delRealm removed only the first element with this id, the second would load on
  // the next reconfigure.
  for (const auto& r : realmsIn(*registry.getConfig())) EXPECT_NE(r->id, shared) << r->name;
}

// Matching the built-in id only adds the flag. It does not clear a flag that an element brought
// along, so two records can be flagged while getBuiltinRealmID still names one.
TEST_F(RealmLoadTest, EveryRecordWithTheBuiltinIdIsFlaggedOthersKeepTheirFlag) {
  auto builtin = plainRealm(newId(), "builtin");
  auto flagged = plainRealm(newId(), "flagged by its element");
  flagged->builtin = 1;
  auto plain = plainRealm(newId(), "plain");
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  ASSERT_EQ(registry.reconfigure(makeConfig({builtin, flagged, plain}, withBuiltin(builtin->id))),
            0);
  QORRealmList list;
  registry.getRealmList(&list);
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0]->builtin, 1);
  EXPECT_EQ(list[1]->builtin, 1);
  EXPECT_EQ(list[2]->builtin, 0);
  EXPECT_EQ(registry.getBuiltinRealmID(), builtin->id);
}

// A configuration with one element of an unknown type among good ones.
std::unique_ptr<QORMessage> configWithUnknownElement(const QORRealmList& good) {
  // The system id serves as built-in id so that the check passes whether or not the configured
  // realms are kept, and the return value then depends on the unknown element alone.
  auto message = makeConfig(good, withBuiltin(QORRealm::systemRealmID));
  auto it = message->createIterator();
  it->enterChild(qor_tag::kAgentSection);
  it->enterChild(qor_tag::kAuthSection);
  it->enterChild(qor_tag::kAuthConfig);
  it->enterChild(qor_tag::kRealmList);
  it->addChild(qor_tag::kRealm);
  QORRealmCodecs::write(*it, *plainRealm(newId(), "unknown"));
  // Set after the write, so the element has the full content of a plain realm and only its type
  // name is unknown. That lets a fallback parser read it.
  it->setTypeName("QORNoSuchRealm");
  it->up();
  // One more good element after it, to show the read stops as a whole.
  it->addChild(qor_tag::kRealm);
  QORRealmCodecs::write(*it, *plainRealm(newId(), "after"));
  return message;
}

TEST_F(RealmLoadTest, OneUnreadableElementDiscardsTheConfiguredList) {
  // The outcome depends on there being no fallback parser; with one set, the unknown element would
  // be read and the list kept.
  ASSERT_FALSE(QORRealmCodecs::defaultFactory());
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  auto good = plainRealm(newId(), "good");
  // An unreadable element is not reported as a failure: the load returns 0 although "good", which
  // stands before the bad element, is dropped too.
  EXPECT_EQ(registry.reconfigure(configWithUnknownElement({good})), 0);
  QORRealmList list;
  registry.getRealmList(&list);
  EXPECT_EQ(list, wellKnown());
  EXPECT_FALSE(registry.getRealm(good->id));
}

TEST_F(RealmLoadTest, DefaultParserReadsElementsOfUnknownType) {
  // Must be a reference, since the assignment below has to change the shared fallback itself and
  // not a local copy.
  auto& fallback = QORRealmCodecs::defaultFactory();
  fallback = QORRealmCodecs::factories().at("QORRealm");
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  auto good = plainRealm(newId(), "good");
  int rc = registry.reconfigure(configWithUnknownElement({good}));
  // Reset before any check, as the fallback outlives this test and the test for unreadable
  // elements requires it to be empty.
  fallback.reset();
  EXPECT_EQ(rc, 0);
  QORRealmList list;
  registry.getRealmList(&list);
  // The three are "good", "unknown" and "after", all read although the middle one has no parser of
  // its own.
  EXPECT_EQ(list.size(), 3 + wellKnown().size());
  EXPECT_TRUE(registry.getRealm(good->id));
}

TEST_F(RealmLoadTest, EmptyRealmListChecksTheBuiltinIdOverTheWellKnownRealms) {
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  EXPECT_EQ(registry.reconfigure(makeConfig({}, withBuiltin(QORRealm::systemRealmID))), 0);
  QORRealmList list;
  registry.getRealmList(&list);
  EXPECT_EQ(list, wellKnown());

  const QORGUID unknown = newId();
  EXPECT_EQ(registry.reconfigure(makeConfig({}, withBuiltin(unknown))), -8);
  // The id of a failed load stays the built-in id, and a later load without 2016 keeps it.
  EXPECT_EQ(registry.getBuiltinRealmID(), unknown);
  EXPECT_EQ(registry.reconfigure(makeConfig({plainRealm(unknown, "now here")})), 0);
  EXPECT_EQ(registry.getBuiltinRealmID(), unknown);
  EXPECT_EQ(registry.getRealm(unknown)->builtin, 1);
}

TEST_F(RealmLoadTest, NullMessageRereadsTheHeldOneOrFails) {
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  // SetUp cleared the local configuration, so the constructor finds nothing to load. Until the
  // first reconfigure even the well-known realms are absent.
  EXPECT_EQ(registry.getConfig(), nullptr);
  QORRealmList list;
  registry.getRealmList(&list);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(registry.getRealm(QORRealm::systemRealmID));

  EXPECT_EQ(registry.reconfigure(nullptr), -1);
  EXPECT_EQ(getErrorMessage(), "Invalid configuration");
  // The call fails with -1, yet it fills in the well-known realms on the way.
  registry.getRealmList(&list);
  EXPECT_EQ(list, wellKnown());

  auto configured = plainRealm(newId(), "configured");
  ASSERT_EQ(registry.reconfigure(makeConfig({configured}, withBuiltin(configured->id))), 0);
  const QORMessage* held = registry.getConfig();
  auto before = registry.getRealm(configured->id);
  EXPECT_EQ(registry.reconfigure(nullptr), 0);
  EXPECT_EQ(registry.getConfig(), held);
  auto after = registry.getRealm(configured->id);
  ASSERT_TRUE(after);
  // `before` is still held here, so its address cannot have been reused and unequal pointers do
  // prove a new record.
  EXPECT_NE(after, before);  // read again: a new record
  EXPECT_EQ(after->name, "configured");
}

TEST_F(RealmLoadTest, ConstructorLoadsADuplicateOfTheLocalConfiguration) {
  auto configured = plainRealm(newId(), "configured");
  // The local configuration has to be in place before the registry is built, because no
  // reconfigure call follows.
  install(*makeConfig({configured}, withBuiltin(configured->id)));
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  ASSERT_NE(registry.getConfig(), nullptr);
  // The registry must own a separate message, so that its changes do not reach the local
  // configuration and replacing that one does not pull the message away.
  EXPECT_NE(registry.getConfig(), QORConfiguration::getLocalConfig().getMessage());
  EXPECT_EQ(registry.getBuiltinRealmID(), configured->id);
  QORRealmList list;
  registry.getRealmList(&list);
  ASSERT_EQ(list.size(), 1 + wellKnown().size());
  EXPECT_EQ(list[0]->id, configured->id);
}

TEST_F(RealmLoadTest, UnusableLocalConfigurationStillMakesARegistry) {
  ConfigShape noAgent;
  noAgent.agentSection = false;
  QORConfiguration::setLocalMessage(makeConfig({}, noAgent));
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  EXPECT_NE(registry.getConfig(), nullptr);
  QORRealmList list;
  registry.getRealmList(&list);
  EXPECT_EQ(list, wellKnown());

  // The message without an agent section was kept, so a null argument rereads it and fails with
  // -8, not with the -1 given when no message is held.
  EXPECT_EQ(registry.reconfigure(nullptr), -8);
  EXPECT_EQ(getErrorMessage(), "Invalid Tessark configuration");
}

TEST_F(RealmLoadTest, NullOutListIsRefused) {
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  EXPECT_EQ(registry.getRealmList(nullptr), -1);
  EXPECT_EQ(getErrorMessage(), "Invalid argument");
}

}  // namespace

namespace {

// The factory registry's well-known records are shared by every request object of a process:
// a configuration that makes one of them built-in must not flag it for every other registry.
TEST_F(RealmLoadTest, AWellKnownRecordMadeBuiltinByOneConfigurationStaysUnflaggedForOthers) {
  const auto shared = plainRealm(newId(), "well-known, not built-in", 7);
  // Returns the same object on each call, as the factory registry does, so a flag written straight
  // into it would show up in both registries below.
  const auto source = [shared] { return QORRealmList{shared}; };
  QORRealmsManager flagging(QORAccessProviderPtr(), source);
  ASSERT_EQ(flagging.reconfigure(makeConfig({}, withBuiltin(shared->id))), 0);
  ASSERT_TRUE(flagging.getRealm(shared->id));
  EXPECT_EQ(flagging.getRealm(shared->id)->builtin, 1);
  EXPECT_EQ(flagging.getRealm(shared->id)->name, shared->name);

  // The flagging registry reports 1 while the shared record stays 0, so the flag was set on a copy
  // of its own.
  EXPECT_EQ(shared->builtin, 0);
  auto other = plainRealm(newId(), "built-in of the other configuration");
  QORRealmsManager another(QORAccessProviderPtr(), source);
  ASSERT_EQ(another.reconfigure(makeConfig({other}, withBuiltin(other->id))), 0);
  ASSERT_TRUE(another.getRealm(shared->id));
  EXPECT_EQ(another.getRealm(shared->id)->builtin, 0);
}

// A registry made while another thread replaces the local configuration reads one whole
// configuration, never a message that is being freed.
TEST_F(RealmLoadTest, RegistriesMadeWhileTheConfigurationIsReplacedReadAWholeOne) {
  auto first = plainRealm(newId(), "first");
  auto second = plainRealm(newId(), "second");
  const auto configFor = [](const boost::shared_ptr<QORRealm>& realm) {
    return QORConfiguration::Snapshot(makeConfig({realm}, withBuiltin(realm->id)));
  };
  const QORConfiguration::Snapshot one = configFor(first);
  // Set before the thread starts, so that each registry finds a configuration. Without one the
  // built-in id would be the SQL id and would be counted as wrong.
  QORConfiguration::setLocalSnapshot(one);
  std::atomic<bool> stop{false};
  std::thread replacer([&] {
    for (int i = 0; !stop; ++i) {
      // Each round installs a newly made message, for even i a duplicate of `one` and for odd i
      // one naming `second`, so earlier messages are let go while registries are being built.
      QORConfiguration::setLocalMessage((i % 2 == 0 ? one : configFor(second))->duplicate(0));
    }
  });
  // Mismatches are counted and checked after the join; leaving the test early from inside the loop
  // would destroy a thread that is still joinable, which ends the process.
  int wrong = 0;
  for (int i = 0; i < 3000; ++i) {
    QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
    const QORGUID& builtin = registry.getBuiltinRealmID();
    if (builtin != first->id && builtin != second->id) ++wrong;
  }
  stop = true;
  replacer.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
