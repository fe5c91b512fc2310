// Realm records: the fixed ids and copying between records.
#include "framework/security/realm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Pins the text of the fixed realm ids and the rules of set(), which copies one realm record into
// another. A plain realm accepts a record of either kind and keeps the common fields; a directory
// realm accepts only another directory realm. A refused set() returns -1 and leaves the target as
// it was.
TEST(RealmIds, FixedIdsInTheirOrder) {
  const std::pair<const QORGUID*, std::string> ids[] = {
      {&QORRealm::systemRealmID, "00000000-0000-0000-0000-000000000010"},
      {&QORRealm::externalSystemRealmID, "00000000-0000-0000-0000-000000000011"},
      {&QORRealm::sqlRealmID, "00000000-0000-0000-0000-000000000012"},
      {&QORRealm::sessionRealmID, "00000000-0000-0000-0000-000000000013"},
      {&QORRealm::autoRealmID, "00000000-0000-0000-0000-000000000014"},
      {&QORRealm::foreignSecurityPrincipalRealmID, "00000000-0000-0000-0000-000000000015"},
  };
  for (const auto& id : ids) EXPECT_EQ(id.first->toString(), id.second);
}

// Does not assign type, so the 1 that the tests expect is what QORDirRealm starts with.
QORDirRealm sampleDirRealm() {
  QORDirRealm dir;
  dir.id = QORGUID(1, 2);
  dir.name = "Corp";
  dir.builtin = 1;
  dir.directory = "ldap://dc.corp.example";
  dir.directoryNumber = 389;
  dir.credentials.login.set("CORP\\svc");
  dir.credentials.password.set("in memory only");
  dir.ownId.set(QORGUID(3, 4));
  return dir;
}

TEST(RealmSet, PlainRealmTakesTheCommonFieldsOfAnyRecord) {
  const QORDirRealm dir = sampleDirRealm();
  QORRealm plain;
  ASSERT_EQ(plain.set(dir), 0);
  EXPECT_EQ(plain.id, dir.id);
  EXPECT_EQ(plain.type, 1);
  EXPECT_EQ(plain.name, "Corp");
  EXPECT_EQ(plain.builtin, 1);
}

TEST(RealmSet, DirectoryRealmTakesEveryFieldOfAnotherOne) {
  const QORDirRealm source = sampleDirRealm();
  QORDirRealm target;
  ASSERT_EQ(target.set(source), 0);
  EXPECT_EQ(target.id, source.id);
  EXPECT_EQ(target.name, source.name);
  EXPECT_EQ(target.directory, source.directory);
  EXPECT_EQ(target.directoryNumber, 389);
  // Copying in memory keeps the password, unlike writing through a codec.
  EXPECT_EQ(target.credentials, source.credentials);
  EXPECT_EQ(target.ownId, source.ownId);
  // Setting a record from itself must succeed without losing its fields.
  ASSERT_EQ(target.set(target), 0);
  EXPECT_EQ(target.directory, source.directory);
}

TEST(RealmSet, DirectoryRealmRefusesAPlainRecordUnchanged) {
  QORRealm plain;
  plain.id = QORGUID(9, 9);
  plain.name = "System";
  QORDirRealm target = sampleDirRealm();
  // The kind has to be checked before the first field is copied, or the target would end up with
  // the plain record's id and name.
  EXPECT_EQ(target.set(plain), -1);
  EXPECT_EQ(target.id, QORGUID(1, 2));
  EXPECT_EQ(target.name, "Corp");
  EXPECT_EQ(target.type, 1);
}

}  // namespace
