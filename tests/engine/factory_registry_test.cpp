// The module entry points and the factory registry: which factory serves which realm, and how
// registrations nest, collide and come undone.
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "engine/backend_manager.h"
#include "engine/factory_registry.h"
#include "plugin/module_entry.h"
#include "system/system_backend.h"
#include "tests/engine/engine_fixture.h"

namespace {

using Registry = QORAuthMBaseLocalFactory;

// Back-end classes that declare well-known realms. Beta's second record carries Alpha's second
// id, so registering Beta after Alpha collides after Beta's first id has been mapped.
template <int Tag>
class KnownBackend : public QORAuthMBaseLocal {
 public:
  explicit KnownBackend(QORAuthMBaseLocalManager& manager) : QORAuthMBaseLocal(manager) {}
  // Declared here without a body: each alias below supplies its own specialisation, and a new tag
  // needs one too before it can be registered.
  static const QORRealmList& getWellKnownRealms();
};
using AlphaBackend = KnownBackend<1>;
using BetaBackend = KnownBackend<2>;
using GammaBackend = KnownBackend<3>;

template <>
const QORRealmList& AlphaBackend::getWellKnownRealms() {
  // Built once and returned by reference, so the record pointers stay the same for the whole run.
  // The tests rely on this when they compare addresses instead of contents.
  static const QORRealmList list{plainRealm(101, 50), plainRealm(102, 50)};
  return list;
}
template <>
const QORRealmList& BetaBackend::getWellKnownRealms() {
  static const QORRealmList list{plainRealm(201, 52), plainRealm(102, 52)};
  return list;
}
template <>
const QORRealmList& GammaBackend::getWellKnownRealms() {
  static const QORRealmList list{plainRealm(301, 53)};
  return list;
}

// Each call makes a new factory object. A test that needs one factory under two types must keep
// the pointer and pass it twice.
template <class T>
Registry::FactoryPtr factoryOf() {
  return boost::make_shared<Registry::AuthMBaseLocalFactoryImpl<T>>();
}

// T cannot be deduced from the arguments, so callers name it. The default factory makes back ends
// of that same class; a test passes its own to share one or to hand in a null pointer. The result
// is 0 when registered and -1 when refused.
template <class T>
int registerAs(int type, Registry::FactoryPtr factory = factoryOf<T>()) {
  return Registry::getInstance().registerFactory<T>(type, factory);
}

// Unlike EngineTest, this fixture does not initialise the module, so a test starts with an empty
// registry and calls the entry points itself.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORConfiguration::setLocalMessage(nullptr);
    manager_ = std::make_unique<QORAuthMBaseLocalManager>(QORAccessProviderPtr());
    clearErrorMessage();
  }
  void TearDown() override {
    // The registry is a singleton shared by the tests, so whatever one leaves behind would reach
    // the next. The list covers the types registered in this file, even after an ASSERT ends a
    // test early; a test that uses a new type must add it here.
    for (int type : {0, 50, 51, 52, 53}) Registry::getInstance().unregisterFactory(type);
    manager_.reset();
  }

  // The back end the registry makes for a record of that id and type (may be empty).
  boost::shared_ptr<QORAuthMBaseLocal> create(uint64_t id, int type) {
    // No back end declares id 9, so create(9, type) can only be answered by type. In the same way,
    // type 99 is never registered, so create(id, 99) can only be answered by id.
    auto realm = plainRealm(id, type);
    return Registry::getInstance().createAuthMLocal(realm, *manager_);
  }
  // For ids that testRealmId cannot build, such as the system realm's: the record is made with
  // number 0 and its id is then replaced.
  boost::shared_ptr<QORAuthMBaseLocal> createFor(const QORGUID& id, int type) {
    auto realm = plainRealm(0, type);
    realm->id = id;
    return Registry::getInstance().createAuthMLocal(realm, *manager_);
  }
  template <class T>
  static bool is(const boost::shared_ptr<QORAuthMBaseLocal>& backend) {
    // Casting an empty pointer gives an empty pointer, so the result is false both for another
    // class and for no back end at all.
    return boost::dynamic_pointer_cast<T>(backend) != nullptr;
  }
  bool systemRegistered() { return is<QORAuthMSystemLocal>(create(9, 0)); }

  static QORRealmList wellKnown() { return Registry::getInstance().getWellKnownRealms(); }
  static boost::shared_ptr<QORRealm> wellKnown(const QORGUID& id) {
    // Takes the address of a reference and so can never pass null; the null case has to call the
    // registry directly.
    return Registry::getInstance().getWellKnownRealm(&id);
  }
  static const QORRealm* systemRecord() {
    return QORAuthMSystemLocal::getWellKnownRealms().front().get();
  }

  std::unique_ptr<QORAuthMBaseLocalManager> manager_;
};

// --- module entry -------------------------------------------------------------------------

TEST_F(RegistryTest, NestedInitialisationsRegisterOnceAndUnregisterAtZero) {
  // The count goes 1, 2, then 1, 0 with the two finalisations. One list entry after two
  // initialisations shows that the second did not register again, and only the step to 0 removes
  // type, list and id.
  EXPECT_EQ(0, initQORAuthEngineLocal());
  EXPECT_EQ(0, initQORAuthEngineLocal());
  ASSERT_TRUE(systemRegistered());
  ASSERT_EQ(1u, wellKnown().size());
  EXPECT_EQ(systemRecord(), wellKnown().front().get());

  EXPECT_EQ(0, finiQORAuthEngineLocal());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(1u, wellKnown().size());

  EXPECT_EQ(0, finiQORAuthEngineLocal());
  EXPECT_FALSE(systemRegistered());
  EXPECT_TRUE(wellKnown().empty());
  EXPECT_FALSE(wellKnown(QORRealm::systemRealmID));
}

TEST_F(RegistryTest, SurplusFinalisationLeavesTheCountAtZero) {
  EXPECT_EQ(0, finiQORAuthEngineLocal());
  EXPECT_TRUE(wellKnown().empty());
  EXPECT_FALSE(systemRegistered());

  // Had the count gone below zero, this pair would leave the factory registered.
  EXPECT_EQ(0, initQORAuthEngineLocal());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(0, finiQORAuthEngineLocal());
  EXPECT_FALSE(systemRegistered());
}

TEST_F(RegistryTest, InitialisationIgnoresARefusedRegistrationAndStillCounts) {
  // Gamma takes type 0 first, so the module's own registration of the system back end is refused,
  // yet the entry point still returns 0.
  ASSERT_EQ(0, registerAs<GammaBackend>(0));
  EXPECT_EQ(0, initQORAuthEngineLocal());
  EXPECT_TRUE(is<GammaBackend>(create(9, 0)));
  EXPECT_FALSE(wellKnown(QORRealm::systemRealmID));
  // The count returns to 0 and type 0 is unregistered, whoever holds it: Gamma goes, although the
  // module did not register it.
  EXPECT_EQ(0, finiQORAuthEngineLocal());
  EXPECT_FALSE(create(9, 0));
}

// --- createAuthMLocal ---------------------------------------------------------------------

TEST_F(RegistryTest, CreateChoosesByWellKnownIdFirstThenByType) {
  ASSERT_EQ(0, initQORAuthEngineLocal());
  ASSERT_EQ(0, registerAs<AlphaBackend>(50));

  // Nobody registers type 7, so only the id can have led to the system back end. With type 50 the
  // id even wins over Alpha's registered type, and id 101 with type 0 shows the same the other way
  // round.
  EXPECT_TRUE(is<QORAuthMSystemLocal>(createFor(QORRealm::systemRealmID, 7)));
  EXPECT_TRUE(is<QORAuthMSystemLocal>(createFor(QORRealm::systemRealmID, 50)));
  EXPECT_TRUE(is<QORAuthMSystemLocal>(create(9, 0)));
  EXPECT_TRUE(is<AlphaBackend>(create(101, 0)));
  EXPECT_TRUE(is<AlphaBackend>(create(9, 50)));
  EXPECT_FALSE(create(9, 1));
  EXPECT_FALSE(create(9, 99));

  // Every call makes a new, unbound back end.
  auto first = create(9, 0);
  auto second = create(9, 0);
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(first->getRealm());
  // The two lookups above that found nothing returned an empty pointer without setting an error
  // message.
  EXPECT_TRUE(getErrorMessage().empty());
  finiQORAuthEngineLocal();
}

// --- well-known realms --------------------------------------------------------------------

TEST_F(RegistryTest, WellKnownRealmsAreTheClassesOwnRecords) {
  EXPECT_TRUE(wellKnown().empty());
  ASSERT_EQ(0, initQORAuthEngineLocal());

  const QORRealmList list = wellKnown();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(systemRecord(), list.front().get());
  EXPECT_EQ(systemRecord(), wellKnown(QORRealm::systemRealmID).get());
  EXPECT_FALSE(wellKnown(testRealmId(4242)));
  // An unknown id just gives an empty result, whereas a null id also sets the error message
  // checked next.
  EXPECT_FALSE(Registry::getInstance().getWellKnownRealm(nullptr));
  EXPECT_EQ("Invalid argument", getErrorMessage());
  finiQORAuthEngineLocal();
}

// --- registerFactory ----------------------------------------------------------------------

TEST_F(RegistryTest, ASecondRegistrationOfATypeIsRefusedAndChangesNothing) {
  ASSERT_EQ(0, registerAs<AlphaBackend>(50));
  // A marker text: if it is still there after the refusal, the registry reported the duplicate
  // through its return value alone.
  setErrorMessage("before");

  EXPECT_EQ(-1, registerAs<GammaBackend>(50));
  EXPECT_EQ("before", getErrorMessage());
  EXPECT_TRUE(is<AlphaBackend>(create(9, 50)));
  // Type 99 has no factory, so an empty result proves that Gamma's id 301 was not mapped either.
  EXPECT_FALSE(create(301, 99));
  EXPECT_FALSE(wellKnown(testRealmId(301)));
  EXPECT_EQ(2u, wellKnown().size());

  // A null factory is refused before anything is recorded.
  EXPECT_EQ(-1, registerAs<GammaBackend>(53, Registry::FactoryPtr()));
  EXPECT_FALSE(create(9, 53));
  EXPECT_FALSE(wellKnown(testRealmId(301)));
}

TEST_F(RegistryTest, OneFactoryUnderTwoTypesAddsOnlyTheType) {
  const Registry::FactoryPtr factory = factoryOf<AlphaBackend>();
  ASSERT_EQ(0, registerAs<AlphaBackend>(50, factory));
  // Alpha's ids are already mapped, but to this same factory, so they do not count as a collision.
  // The list stays at two records instead of growing to four.
  ASSERT_EQ(0, registerAs<AlphaBackend>(51, factory));

  EXPECT_TRUE(is<AlphaBackend>(create(9, 51)));
  const QORRealmList list = wellKnown();
  ASSERT_EQ(2u, list.size());
  EXPECT_NE(list[0].get(), list[1].get());
  for (const auto& record : AlphaBackend::getWellKnownRealms()) {
    EXPECT_EQ(record.get(), wellKnown(record->id).get());
  }
}

TEST_F(RegistryTest, ACollisionOnAWellKnownIdKeepsTheEarlierFactorysEntry) {
  ASSERT_EQ(0, registerAs<AlphaBackend>(50));
  EXPECT_EQ(-1, registerAs<BetaBackend>(52));

  // Beta is gone entirely: its type, its own id (mapped before the collision), its list.
  EXPECT_FALSE(create(9, 52));
  // Id 201 was mapped before 102 collided, so this checks that the refused registration was rolled
  // back and not merely stopped.
  EXPECT_FALSE(create(201, 99));
  EXPECT_FALSE(wellKnown(testRealmId(201)));
  EXPECT_EQ(2u, wellKnown().size());
  // Alpha still serves the colliding id, with its own record.
  EXPECT_TRUE(is<AlphaBackend>(create(102, 99)));
  EXPECT_EQ(AlphaBackend::getWellKnownRealms()[1].get(), wellKnown(testRealmId(102)).get());

  // Once Alpha leaves, nothing of either is left, and Beta registers cleanly.
  Registry::getInstance().unregisterFactory(50);
  EXPECT_FALSE(create(102, 99));
  EXPECT_TRUE(wellKnown().empty());
  // Succeeds only if the failed attempt left neither type 52 nor id 201 behind and Alpha's removal
  // freed id 102.
  EXPECT_EQ(0, registerAs<BetaBackend>(52));
  EXPECT_TRUE(is<BetaBackend>(create(102, 99)));
  EXPECT_EQ(BetaBackend::getWellKnownRealms()[1].get(), wellKnown(testRealmId(102)).get());
}

}  // namespace
