// Realm requests through the request object and reconfiguration of a live one.
#include <string>

#include <gtest/gtest.h>

#include "tests/front/front_fixture.h"

namespace front_test {
namespace {

// Sends realm requests through authm_ and checks the return code together with what the reply
// carries. The number of "init" calls tells a cached back end from a fresh one: the first lookup
// by getUserIn in a realm binds its back end, and later lookups reuse it until something drops it.
// Deleting a realm or reconfiguring drops it, while changing a realm does not. guidOf and child
// read the ids back out of the reply tree.
QORGUID guidOf(const QORMessageNode* node) {
  QORGUIDBase id;
  // A missing node skips the parse and leaves the id as constructed, so the caller's comparison
  // decides and null is never dereferenced.
  if (node != nullptr) {
    EXPECT_EQ(0, QORGUIDBase::fromString(node->value(), &id));
  }
  return QORGUID(id);
}

const QORMessageNode* child(const QORMessageNode& node, uint32_t tag) {
  return node.child(tag);
}

class RealmOperationsTest : public FrontTest {
 protected:
  // The user name is fixed and the principals found are discarded, so the result depends on the
  // realm: 0 when it is served, -9 when its id is unknown.
  int getUserIn(const QORGUID& realmId) {
    QORPrincipalSet out;
    QORAuthName user("someone", "");
    user.realmId = realmId;
    return authm_->getUser(&out, nullptr, user);
  }
};

TEST_F(RealmOperationsTest, AddRealmAnswersTheIdTheRegistryGaveAlsoWhenItRefuses) {
  configure({});
  auto added = dirRealm("added");
  // Copied before the call, because addRealm writes the new id into the same shared object.
  const QORGUID before = added->id;
  ASSERT_EQ(0, authm_->addRealm(added, "secret"));
  EXPECT_NE(before, added->id);
  EXPECT_EQ(added->id, guidOf(answerChild(reply(), qor_tag::kRealmId)));

  auto system = plainRealm("another system", 0);
  const QORGUID systemBefore = system->id;
  EXPECT_EQ(-1, authm_->addRealm(system, ""));
  EXPECT_EQ("System realm is already exist", reply().message);
  // The id is replaced and answered before the refusal, so an id in the reply does not prove that
  // the realm was added; only the return code does.
  EXPECT_NE(systemBefore, system->id);
  EXPECT_EQ(system->id, guidOf(answerChild(reply(), qor_tag::kRealmId)));
}

TEST_F(RealmOperationsTest, DelRealmDropsTheCachedBackEndEvenWhenTheRegistryRefuses) {
  auto builtin = dirRealm("builtin");
  configure({builtin}, {}, builtin->id);
  RecordingBackend::reset();  // the construction may already have bound the built-in realm
  ASSERT_EQ(0, getUserIn(builtin->id));
  ASSERT_EQ(0, getUserIn(builtin->id));
  EXPECT_EQ(1u, callsOf("init").size());  // cached

  EXPECT_EQ(-7, authm_->delRealm(builtin->id));
  EXPECT_EQ("Couldn't delete built-in realm", reply().message);
  // The refused deletion has already dropped the cached back end, so this lookup binds again and
  // the count goes from 1 to 2.
  ASSERT_EQ(0, getUserIn(builtin->id));
  EXPECT_EQ(2u, callsOf("init").size());  // bound afresh
}

TEST_F(RealmOperationsTest, AfterDelRealmTheRealmIsNotFound) {
  auto dir = dirRealm("dir");
  configure({dir});
  ASSERT_EQ(0, getUserIn(dir->id));
  ASSERT_EQ(0, authm_->delRealm(dir->id));
  EXPECT_FALSE(reply().answered);
  EXPECT_EQ(-9, getUserIn(dir->id));
  EXPECT_EQ("Realm id: " + dir->id.toString() + " is not found", reply().message);
}

TEST_F(RealmOperationsTest, GetRealmListsEveryRealmInOneElementInRegistryOrder) {
  auto first = dirRealm("first");
  auto second = plainRealm("second", 5);
  configure({first, second});
  // Withholds right 13 alone, so the 414 below is due to that right; the output list must stay
  // untouched.
  grantAllBut(13);
  QORRealmList realms;
  EXPECT_EQ(414, authm_->getRealm(&realms));
  EXPECT_FALSE(reply().answered);
  EXPECT_TRUE(realms.empty());

  grantAllBut(0);
  ASSERT_EQ(0, authm_->getRealm(&realms));
  // Two realms were configured; the third is the system realm, which the registry lists last.
  ASSERT_EQ(3u, realms.size());
  EXPECT_EQ(first->id, realms[0]->id);
  EXPECT_EQ(second->id, realms[1]->id);
  EXPECT_EQ(QORRealm::systemRealmID, realms[2]->id);
  ASSERT_EQ(std::vector<uint32_t>{qor_tag::kRealmList}, answerTags(reply()));
  const QORMessageNode& list = *answerChild(reply(), qor_tag::kRealmList);
  ASSERT_EQ(3u, list.childCount());
  const QORMessageNode* element = list.firstChild();
  // The child count asserted above equals realms.size(), so element is not null in any pass of the
  // body.
  for (size_t i = 0; i < realms.size(); ++i, element = element->nextSibling()) {
    EXPECT_EQ(qor_tag::kRealm, element->tag());
    EXPECT_EQ(realms[i]->id, guidOf(child(*element, qor_tag::kRealmId)));
  }
  EXPECT_EQ("QORDirRealm", list.firstChild()->type());
}

TEST_F(RealmOperationsTest, SetRealmKeepsTheCachedBackEnd) {
  auto dir = dirRealm("dir");
  configure({dir});
  ASSERT_EQ(0, getUserIn(dir->id));
  // The edit is made on a copy that keeps the id, so the registry sees the new name only through
  // setRealm.
  QORDirRealm changed(*dir);
  changed.name = "renamed";
  ASSERT_EQ(0, authm_->setRealm(changed, nullptr));
  ASSERT_EQ(0, getUserIn(dir->id));
  EXPECT_EQ(1u, callsOf("init").size());
}

TEST_F(RealmOperationsTest, ReconfigureBindsTheBuiltinRealmAtOnceAndIgnoresAnUnservedOne) {
  configure({});
  auto dir = dirRealm("dir");
  auto message = buildConfig({dir}, {}, dir->id);
  ASSERT_EQ(0, authm_->reconfigure(message.get()));
  // No lookup has run yet, so this single init comes from reconfigure itself.
  const auto inits = callsOf("init");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(dir->id, inits[0].realmId);
  EXPECT_EQ(0, authm_->commandDepth());

  // No back end serves this realm, yet naming it as the built-in one does not make reconfigure
  // fail.
  auto unserved = plainRealm("unserved", 5);
  message = buildConfig({unserved}, {}, unserved->id);
  EXPECT_EQ(0, authm_->reconfigure(message.get()));
  EXPECT_EQ(-9, getUserIn(dir->id));  // its back end was dropped with the realm

  // A message without any configuration in it is refused with -1.
  auto broken = std::make_unique<QORMessage>();
  EXPECT_EQ(-1, authm_->reconfigure(broken.get()));
}

}  // namespace
}  // namespace front_test
