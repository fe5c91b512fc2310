// Adding, changing and removing realms, and storing the configuration they change.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "framework/agent/configuration.h"
#include "framework/requests/handles.h"
#include "framework/storage/protected_storage.h"
#include "framework/requests/request_error.h"
#include "realms/realms_manager.h"
#include "tests/realms/realm_test_support.h"

// While this is set, renames onto the configuration file fail, so that a save gets its
// temporary file written and then cannot move it (protected storage, beside it, still works).
// The test program's definitions come ahead of the C library's for the framework library too.
static bool failRenames = false;

// Matches on the end of the path, so "/tmp/x/agent.xml" and a bare "agent.xml" both count, while
// "/tmp/x/agent.xml.secrets" does not. That difference lets protected storage go on working while
// saves of the configuration fail.
static bool isConfigurationTarget(const char* to) {
  static const char kName[] = "/agent.xml";
  // sizeof counts the closing NUL, so suffix is 11 - 1 = 10, the length of "/agent.xml".
  const size_t length = std::strlen(to), suffix = sizeof(kName) - 1;
  // The length test must come first: for a shorter path, to + length - suffix would point before
  // the start of the string. The second comparison skips the slash of kName to catch a relative
  // name with no folder in front.
  return (length >= suffix && std::strcmp(to + length - suffix, kName) == 0) ||
         std::strcmp(to, kName + 1) == 0;
}

// The symbol must keep C linkage, default visibility and the C library's exact signature, or
// callers in the framework library would not bind to it. The two wrappers below do the same for
// the sibling calls, so a save is caught whichever of the three it uses.
extern "C" __attribute__((visibility("default"))) int rename(const char* from,
                                                             const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  // RTLD_NEXT asks for the definition that follows this one in the search order, the C library's.
  // Calling rename by name here would call this function again without end. The static keeps the
  // pointer, so the lookup runs once.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  if (failRenames && isConfigurationTarget(to)) {
    // A caller reads errno after -1, so it has to be set. EXDEV is what a real rename gives when
    // source and target lie on different file systems.
    errno = EXDEV;
    return -1;
  }
  return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromDir, const char* from,
                                                               int toDir, const char* to) noexcept {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
  // Only the path is looked at, not toDir: a name relative to an open folder arrives as plain
  // "agent.xml", which the bare-name comparison accepts.
  if (failRenames && isConfigurationTarget(to)) {
    errno = EXDEV;
    return -1;
  }
  return real(fromDir, from, toDir, to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char* from,
                                                                int toDir, const char* to,
                                                                unsigned flags) noexcept {
  using Fn = int (*)(int, const char*, int, const char*, unsigned);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat2"));
  if (failRenames && isConfigurationTarget(to)) {
    errno = EXDEV;
    return -1;
  }
  // The flags go through untouched, so a rename that is not made to fail keeps its exact meaning.
  return real(fromDir, from, toDir, to, flags);
}

namespace {

// A text unlikely to turn up by chance, so that finding it in a log line, a file or the XML of a
// message proves that the password leaked there.
const char kPassword[] = "Pa55-w0rd-never-in-clear";

// An agent that refuses every configuration, with a text that would misbehave as a format.
class RefusingAgent : public QORAccessProviderPrototype {
 public:
  int setConfiguration(const QORConfiguration&) override {
    ++calls;
    // The error data is set before the failure is returned, because the caller takes its message
    // from there. AgentRefusalPassesTheAgentTextOn expects this text back unchanged, with the
    // percent signs still in it.
    setLastErrorData(QORRequestErrorData(-1, "agent refused: 100% %s %n"));
    return -1;
  }
  // Counts the attempts, so a test can tell one call per edit from a retry or from an edit that
  // never reached the agent.
  int calls = 0;
};

// An agent that takes every configuration and keeps what it was given.
class AcceptingAgent : public QORAccessProviderPrototype {
 public:
  int setConfiguration(const QORConfiguration& configuration) override {
    // Keeps the XML text and not a reference to the message, so that later edits of the registry
    // cannot change what was recorded.
    received.push_back(configuration.getMessage()->toXml());
    return 0;
  }
  std::vector<std::string> received;
};

// A codec that keeps the realm id outside 1010, so that the registry holds a realm whose element
// the edits cannot find.
class IdElsewhereCodec : public QORRealmCodecs::Codec {
 public:
  // parse and write both use this tag, so a realm written by this codec loads again, although an
  // edit that looks for its id in 1010 finds no element.
  static constexpr uint32_t kIdTag = 1099;
  int parse(const QORMessageIterator& it, boost::shared_ptr<QORRealm>* out) const override {
    // Works on a clone, so the caller's iterator stays where it was. If the child or the id cannot
    // be read, the result is -1 and *out is left untouched.
    auto cursor = it.clone();
    auto record = boost::make_shared<QORRealm>();
    if (cursor->enterChild(kIdTag) != 0 || QORGUID::Reader::read(*cursor, &record->id) != 0)
      return -1;
    record->type = 1;
    *out = record;
    return 0;
  }
  int write(QORMessageIterator& it, const QORRealm& record) const override {
    // This name must equal the key under which the test registers the codec in factories();
    // otherwise the stored element would have no codec to read it back. Only the id is written, so
    // a name given to the record is lost on the way through the file.
    it.setTypeName("TestIdElsewhere");
    return QORGUID::Writer::write(it, kIdTag, record.id);
  }
};

// Common ground for the edit tests: it builds a registry from a prepared file and reads the
// outcome back from three places that must be checked apart, namely the registry's list, its
// message in memory and the file on disk.
class RealmEditTest : public RealmRegistryTest {
 protected:
  void TearDown() override {
    // Cleared here as well, so that a test that ends early cannot leave renames failing for the
    // tests after it.
    failRenames = false;
    // Every test of this fixture is held to this rule without asking for it: no log line gathered
    // while it ran may contain the password.
    for (const auto& line : logLines_) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    RealmRegistryTest::TearDown();
  }

  // A registry loaded from a configuration file holding `configured`.
  std::unique_ptr<QORRealmsManager> registryWith(
      const QORRealmList& configured, QORAccessProviderPtr agent = QORAccessProviderPtr(),
      const ConfigShape& shape = withBuiltin(QORRealm::systemRealmID)) {
    // The configuration has to be in place before the registry is constructed, since the registry
    // takes its realms from it at that point.
    install(*makeConfig(configured, shape));
    return std::make_unique<QORRealmsManager>(agent, registeredRealms());
  }

  // The list is a copy, but its entries are shared pointers. Comparing two such lists therefore
  // checks for the same records in the same order, and does not notice a field that was changed
  // inside a record.
  QORRealmList listOf(QORRealmsManager& registry) {
    QORRealmList list;
    EXPECT_EQ(registry.getRealmList(&list), 0);
    return list;
  }

  QORRealmList realmsInFile() {
    std::unique_ptr<QORMessage> message;
    EXPECT_EQ(QORMessage::loadFromFile(path_, &message), 0);
    // A file that does not load has already been recorded as a failure above; the empty list lets
    // the test go on without dereferencing a null message.
    return message ? realmsIn(*message) : QORRealmList();
  }

  // Looks at the configuration and the two files beside it. The password does have to be stored,
  // as getLogin returns it, but never as readable text.
  void expectNoPasswordOnDisk() {
    for (const char* suffix : {"", ".secrets", ".key"})
      EXPECT_EQ(readFile(path_ + suffix).find(kPassword), std::string::npos) << suffix;
  }
};

TEST_F(RealmEditTest, AddDirectoryRealmStoresItThroughAReplacedFile) {
  auto existing = plainRealm(newId(), "existing");
  auto registry = registryWith({existing});
  // An explicit mode, so that the check after the edit can tell whether the replacing file took
  // over the permissions of the old one.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  const QORGUID oldId = newId();
  auto added = dirRealm(oldId, "Corp", "ldap://corp", "cn=admin");
  // The caller's id and builtin flag are set on purpose to values that addRealm must override: the
  // record ends with a new id, an ownId equal to it, and builtin 0.
  added->builtin = 1;
  ASSERT_EQ(registry->addRealm(added, kPassword), 0);

  EXPECT_NE(added->id, oldId);
  EXPECT_TRUE(added->id.isValid());
  ASSERT_TRUE(added->ownId.isPresent());
  EXPECT_EQ(added->ownId.get(), added->id);
  EXPECT_EQ(added->builtin, 0);

  std::string login, password;
  // The credentials are filed under the new id, so the lookup has to use added->id as it stands
  // after the call, not oldId.
  ASSERT_EQ(QORProtectedStorage::getLogin(added->id.toString(), &login, &password), 0);
  EXPECT_EQ(login, "cn=admin");
  EXPECT_EQ(password, kPassword);

  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
  // The mask 07777 drops the file type bits from st_mode and leaves the permission bits to
  // compare.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(strayFiles().empty());

  QORRealmList inFile = realmsInFile();
  ASSERT_EQ(idsOf(inFile), (std::vector<QORGUID>{existing->id, added->id}));
  // The cast succeeds only if the file brought back a directory realm and not just a plain one
  // with the same id.
  auto stored = boost::dynamic_pointer_cast<QORDirRealm>(inFile[1]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->directory, "ldap://corp");
  EXPECT_EQ(stored->credentials.login.get(), "cn=admin");
  // The login is written to the configuration, the password is not; protected storage is its only
  // home.
  EXPECT_FALSE(stored->credentials.password.isPresent());
  expectNoPasswordOnDisk();
  EXPECT_EQ(registry->getConfig()->toXml().find(kPassword), std::string::npos);

  // Until the next load the new realm comes after the well-known ones...
  QORRealmList list = listOf(*registry);
  ASSERT_EQ(list.size(), 2 + wellKnown().size());
  // Pointer equality: the registry keeps the very record it was given, so the caller and the
  // registry share it from now on.
  EXPECT_EQ(list.back(), added);
  EXPECT_EQ(list.front(), registry->getRealm(existing->id));

  // ...and after it, among the configured realms.
  std::unique_ptr<QORMessage> reread;
  ASSERT_EQ(QORMessage::loadFromFile(path_, &reread), 0);
  ASSERT_EQ(registry->reconfigure(std::move(reread)), 0);
  list = listOf(*registry);
  std::vector<QORGUID> expected = {existing->id, added->id};
  for (const auto& r : wellKnown()) expected.push_back(r->id);
  EXPECT_EQ(idsOf(list), expected);
}

TEST_F(RealmEditTest, AddRealmMakesTheMissingSectionsNested) {
  struct Case {
    const char* what;
    bool authSection, authConfig, realmList;
  };
  // Each case leaves out one level of the nesting, and addRealm has to create what is missing
  // before it can add the realm.
  for (const Case& c : {Case{"no 1858", false, true, true}, Case{"no 1021", true, false, true},
                        Case{"no 1960", true, true, false}}) {
    SCOPED_TRACE(c.what);
    ConfigShape shape;
    shape.authSection = c.authSection;
    shape.authConfig = c.authConfig;
    shape.realmList = c.realmList;
    auto registry = registryWith({}, QORAccessProviderPtr(), shape);

    const QORGUID presetOwnId = newId();
    auto added = dirRealm(QORGUID(), "Corp", "ldap://corp", "cn=admin");
    added->ownId.set(presetOwnId);
    ASSERT_EQ(registry->addRealm(added, kPassword), 0);
    EXPECT_EQ(added->ownId.get(), presetOwnId);  // an ownId given is kept

    std::unique_ptr<QORMessage> message;
    ASSERT_EQ(QORMessage::loadFromFile(path_, &message), 0);
    auto it = message->createIterator();
    // Each enterChild starts from where the one before it ended, so the walk fails if a section
    // was created beside its parent and not inside it.
    ASSERT_EQ(it->enterChild(qor_tag::kAgentSection), 0);
    ASSERT_EQ(it->enterChild(qor_tag::kAuthSection), 0);
    ASSERT_EQ(it->enterChild(qor_tag::kAuthConfig), 0);
    ASSERT_EQ(it->enterChild(qor_tag::kRealmList), 0);
    ASSERT_EQ(it->enterFirstChildTagged(qor_tag::kRealm), 0);
    // A nonzero result means there is no second realm element: the realm was added once.
    EXPECT_NE(it->nextSiblingTagged(qor_tag::kRealm), 0);
    EXPECT_EQ(idsOf(realmsIn(*message)), std::vector<QORGUID>{added->id});
  }
}

TEST_F(RealmEditTest, SystemTypeRealmIsRefusedWithOnlyItsIdChanged) {
  auto registry = registryWith({plainRealm(newId(), "existing")});
  const std::string fileBefore = readFile(path_);
  const std::string configBefore = registry->getConfig()->toXml();
  const QORRealmList listBefore = listOf(*registry);

  const QORGUID oldId = newId();
  auto system = plainRealm(oldId, "another system", 0);
  EXPECT_EQ(registry->addRealm(system, kPassword), -1);
  EXPECT_EQ(getErrorMessage(), "System realm is already exist");
  // The new id is assigned before the type is refused, so the caller's record keeps a changed id
  // even though the call failed. The list, the message and the file stay as they were.
  EXPECT_NE(system->id, oldId);
  EXPECT_EQ(listOf(*registry), listBefore);
  EXPECT_EQ(registry->getConfig()->toXml(), configBefore);
  EXPECT_EQ(readFile(path_), fileBefore);
}

TEST_F(RealmEditTest, ProtectedIdsCannotBeRemovedOrEdited) {
  auto builtin = plainRealm(newId(), "built-in");
  // The configuration names an ordinary realm as the built-in one, which shows that the protection
  // follows the configured id as well as the two fixed ids.
  auto registry = registryWith({builtin}, QORAccessProviderPtr(), withBuiltin(builtin->id));
  ASSERT_EQ(registry->getBuiltinRealmID(), builtin->id);
  const std::string fileBefore = readFile(path_);

  for (const QORGUID& id :
       {QORRealm::systemRealmID, QORRealm::externalSystemRealmID, builtin->id}) {
    SCOPED_TRACE(id.toString());
    EXPECT_EQ(registry->delRealm(id), -7);
    EXPECT_EQ(getErrorMessage(), "Couldn't delete built-in realm");
    // A password is passed along to show that the refusal holds for a complete edit too, not only
    // for one without credentials.
    const std::string password = kPassword;
    EXPECT_EQ(registry->setRealm(*plainRealm(id, "renamed"), &password), -7);
    EXPECT_EQ(getErrorMessage(), "Couldn't edit built-in realm");
  }
  EXPECT_TRUE(registry->getRealm(builtin->id));
  EXPECT_EQ(registry->getRealm(builtin->id)->name, "built-in");
  EXPECT_EQ(readFile(path_), fileBefore);

  // The SQL realm's id is protected only while it is the built-in id.
  EXPECT_EQ(registry->delRealm(QORRealm::sqlRealmID), -9);
}

TEST_F(RealmEditTest, UnknownIdIsNotFound) {
  auto registry = registryWith({plainRealm(newId(), "existing")});
  const QORGUID unknown = newId();
  const std::string expected = "Realm id: " + unknown.toString() + " is not found";
  EXPECT_EQ(registry->delRealm(unknown), -9);
  EXPECT_EQ(getErrorMessage(), expected);
  // The lookup fails before the password matters, so a null pointer is enough here.
  EXPECT_EQ(registry->setRealm(*plainRealm(unknown, "x"), nullptr), -9);
  EXPECT_EQ(getErrorMessage(), expected);
}

// Credentials of a realm id that no longer exists serve nobody (ids are never reused): they go
// once the removal is stored, and only then.
TEST_F(RealmEditTest, DelRealmRemovesItsElementAndItsCredentials) {
  auto gone = dirRealm(newId(), "gone", "ldap://gone", "cn=gone");
  auto kept = dirRealm(newId(), "kept", "ldap://kept", "cn=kept");
  auto registry = registryWith({gone, kept});
  // The configuration file carries no passwords, so the credentials of both realms are stored by
  // hand. The second pair shows that a removal touches only its own entry.
  ASSERT_EQ(QORProtectedStorage::setLogin(gone->id.toString(), "cn=gone", kPassword), 0);
  ASSERT_EQ(QORProtectedStorage::setLogin(kept->id.toString(), "cn=kept", kPassword), 0);

  ASSERT_EQ(registry->delRealm(gone->id), 0);
  EXPECT_FALSE(registry->getRealm(gone->id));
  EXPECT_EQ(idsOf(realmsInFile()), std::vector<QORGUID>{kept->id});
  EXPECT_EQ(idsOf(realmsIn(*registry->getConfig())), std::vector<QORGUID>{kept->id});
  EXPECT_TRUE(strayFiles().empty());
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin(gone->id.toString(), &login, &password),
            QORProtectedStorage::kNoEntry);
  EXPECT_EQ(QORProtectedStorage::getLogin(kept->id.toString(), &login, &password), 0);

  // A second removal of the same id is an ordinary "not found" and not a silent success.
  EXPECT_EQ(registry->delRealm(gone->id), -9);
}

TEST_F(RealmEditTest, AddAAddBDeleteALeavesExactlyB) {
  auto registry = registryWith({});
  // The empty ids are filled in by addRealm, so a->id and b->id are usable as keys only after
  // their calls have returned.
  auto a = dirRealm(QORGUID(), "A", "ldap://a", "cn=a");
  auto b = dirRealm(QORGUID(), "B", "ldap://b", "cn=b");
  ASSERT_EQ(registry->addRealm(a, "pw-a"), 0) << getErrorMessage();
  ASSERT_EQ(registry->addRealm(b, "pw-b"), 0) << getErrorMessage();
  ASSERT_EQ(registry->delRealm(a->id), 0) << getErrorMessage();

  EXPECT_EQ(idsOf(realmsInFile()), std::vector<QORGUID>{b->id});
  EXPECT_EQ(idsOf(realmsIn(*registry->getConfig())), std::vector<QORGUID>{b->id});
  QORRealmList inMemory = listOf(*registry);
  std::vector<QORGUID> expected = idsOf(wellKnown());  // added realms follow until the next load
  expected.push_back(b->id);
  EXPECT_EQ(idsOf(inMemory), expected);
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin(b->id.toString(), &login, &password), 0);
  EXPECT_EQ(password, "pw-b");
  EXPECT_EQ(QORProtectedStorage::getLogin(a->id.toString(), &login, &password),
            QORProtectedStorage::kNoEntry);
}

TEST_F(RealmEditTest, RealmWithoutElementIsChangedInMemoryOnly) {
  // The map of codecs is shared by the whole process, so the entry is taken out again at the end
  // of the test.
  QORRealmCodecs::factories()["TestIdElsewhere"] = boost::make_shared<IdElsewhereCodec>();
  IdElsewhereCodec codec;
  auto message = makeConfig({}, withBuiltin(QORRealm::systemRealmID));
  const QORGUID edited = newId(), removed = newId();
  {
    auto it = message->createIterator();
    it->enterChild(qor_tag::kAgentSection);
    it->enterChild(qor_tag::kAuthSection);
    it->enterChild(qor_tag::kAuthConfig);
    it->enterChild(qor_tag::kRealmList);
    for (const QORGUID& id : {edited, removed}) {
      // addChild moves into the new element, where the codec then writes; up() goes back to the
      // list, so that the second realm becomes a sibling of the first and not its child.
      it->addChild(qor_tag::kRealm);
      codec.write(*it, *plainRealm(id, ""));
      it->up();
    }
  }
  install(*message);
  QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
  const std::string fileBefore = readFile(path_);
  const std::string configBefore = registry.getConfig()->toXml();
  ASSERT_TRUE(registry.getRealm(edited));

  // Both edits report success although no element matches the id. The record in memory changes or
  // goes, while the message and the file stay the same, as the checks below confirm.
  EXPECT_EQ(registry.setRealm(*plainRealm(edited, "renamed"), nullptr), 0);
  EXPECT_EQ(registry.getRealm(edited)->name, "renamed");
  EXPECT_EQ(registry.delRealm(removed), 0);
  EXPECT_FALSE(registry.getRealm(removed));

  EXPECT_EQ(registry.getConfig()->toXml(), configBefore);
  EXPECT_EQ(readFile(path_), fileBefore);
  QORRealmCodecs::factories().erase("TestIdElsewhere");
}

TEST_F(RealmEditTest, SetRealmChangesTheSharedRecordInPlace) {
  auto first = plainRealm(newId(), "first");
  auto directory = dirRealm(newId(), "Corp", "ldap://old", "cn=old");
  auto last = plainRealm(newId(), "last");
  auto registry = registryWith({first, directory, last});
  const QORRealmList copiedOut = listOf(*registry);
  ASSERT_EQ(QORProtectedStorage::setLogin(directory->id.toString(), "cn=old", "old password"), 0);

  // A copy by value, so that the new content is a record of its own and the change can reach the
  // registry only through setRealm.
  QORDirRealm content = *directory;
  content.directory = "ldap://new";
  content.credentials.login.set("cn=new");
  const std::string password = kPassword;
  ASSERT_EQ(registry->setRealm(content, &password), 0);

  // Earlier copies of the list share the record and see the change; the order is kept.
  auto shared = boost::dynamic_pointer_cast<QORDirRealm>(copiedOut[1]);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->directory, "ldap://new");
  EXPECT_EQ(idsOf(listOf(*registry)), idsOf(copiedOut));
  std::string login, stored;
  ASSERT_EQ(QORProtectedStorage::getLogin(directory->id.toString(), &login, &stored), 0);
  EXPECT_EQ(login, "cn=new");
  EXPECT_EQ(stored, kPassword);

  QORRealmList inFile = realmsInFile();
  ASSERT_EQ(inFile.size(), 3u);
  boost::shared_ptr<QORDirRealm> written;
  // Searched by id and not by position, so the test does not depend on where the rewritten element
  // stands in the file.
  for (const auto& r : inFile)
    if (r->id == directory->id) written = boost::dynamic_pointer_cast<QORDirRealm>(r);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->directory, "ldap://new");
  EXPECT_EQ(written->credentials.login.get(), "cn=new");
  expectNoPasswordOnDisk();

  // Without a password, or for a realm that is not a directory realm, storage is left alone.
  content.credentials.login.set("cn=newer");
  // The configuration's login moves on to "cn=newer", but storage still answers "cn=new": without
  // a password the stored pair is not rewritten.
  ASSERT_EQ(registry->setRealm(content, nullptr), 0);
  ASSERT_EQ(QORProtectedStorage::getLogin(directory->id.toString(), &login, &stored), 0);
  EXPECT_EQ(login, "cn=new");
  ASSERT_EQ(registry->setRealm(*plainRealm(first->id, "renamed"), &password), 0);
  EXPECT_EQ(QORProtectedStorage::getLogin(first->id.toString(), &login, &stored), 1);
  EXPECT_EQ(registry->getRealm(first->id)->name, "renamed");

  // A directory record cannot take on a plain realm's content: -7, nothing changed.
  const std::string fileBefore = readFile(path_);
  // The refusal comes before any field is copied, so the shared record keeps its name and the file
  // its bytes.
  EXPECT_EQ(registry->setRealm(*plainRealm(directory->id, "plain"), nullptr), -7);
  EXPECT_EQ(shared->name, "Corp");
  EXPECT_EQ(readFile(path_), fileBefore);
}

TEST_F(RealmEditTest, FailedWriteOfARealmLeavesTheConfigurationWhole) {
  auto edited = plainRealm(newId(), "edited");
  auto other = plainRealm(newId(), "other");
  auto registry = registryWith({edited, other});
  const std::string fileBefore = readFile(path_);
  const std::string configBefore = registry->getConfig()->toXml();
  const QORRealmList listBefore = listOf(*registry);

  auto& writers = QORRealmCodecs::factoriesByType();
  // Writers are looked up by the C++ type of the record. With the entry for QORRealm gone, writing
  // a plain realm fails while everything before that step still works.
  const std::string key = typeid(QORRealm).name();
  QORRealmCodecs::CodecPtr writer = writers.at(key);
  writers.erase(key);
  int setResult = registry->setRealm(*plainRealm(edited->id, "renamed"), nullptr);
  // Read directly after the call, because the addRealm that follows sets a message of its own.
  std::string setMessage = getErrorMessage();
  int addResult = registry->addRealm(plainRealm(QORGUID(), "new"), "");
  std::string addMessage = getErrorMessage();
  // The writer goes back before anything is checked, so a failing check cannot leave the shared
  // map without it.
  writers[key] = writer;

  EXPECT_EQ(setResult, -8);
  EXPECT_EQ(setMessage, "Couldn't write realm");
  EXPECT_EQ(addResult, -8);
  EXPECT_EQ(addMessage, "Couldn't write realm");
  // The old element is back where it stood; the file was not touched.
  EXPECT_EQ(registry->getConfig()->toXml(), configBefore);
  EXPECT_EQ(idsOf(realmsIn(*registry->getConfig())), (std::vector<QORGUID>{edited->id, other->id}));
  EXPECT_EQ(readFile(path_), fileBefore);
  EXPECT_EQ(listOf(*registry), listBefore);
}

TEST_F(RealmEditTest, AgentRefusalPassesTheAgentTextOn) {
  auto agent = boost::intrusive_ptr<RefusingAgent>(new RefusingAgent);
  auto existing = plainRealm(newId(), "existing");
  auto registry = registryWith({existing}, agent);
  const std::string fileBefore = readFile(path_);
  const std::string configBefore = registry->getConfig()->toXml();
  const QORRealmList listBefore = listOf(*registry);

  // The caller sees the registry's own code -7, not the agent's -1; only the text is passed on.
  EXPECT_EQ(registry->addRealm(plainRealm(QORGUID(), "new"), ""), -7);
  EXPECT_EQ(getErrorMessage(), "agent refused: 100% %s %n");
  EXPECT_EQ(registry->getConfig()->toXml(), configBefore);
  EXPECT_EQ(listOf(*registry), listBefore);

  EXPECT_EQ(registry->delRealm(existing->id), -7);
  EXPECT_EQ(getErrorMessage(), "agent refused: 100% %s %n");
  // One call for the add and one for the removal, with no second try after a refusal.
  EXPECT_EQ(agent->calls, 2);
  EXPECT_EQ(readFile(path_), fileBefore);  // the agent path never writes the file itself
}

TEST_F(RealmEditTest, AcceptingAgentGetsTheChangedConfiguration) {
  auto agent = boost::intrusive_ptr<AcceptingAgent>(new AcceptingAgent);
  auto registry = registryWith({}, agent);
  const std::string fileBefore = readFile(path_);

  auto added = dirRealm(QORGUID(), "Corp", "ldap://corp", "cn=admin");
  ASSERT_EQ(registry->addRealm(added, kPassword), 0);
  ASSERT_EQ(agent->received.size(), 1u);
  std::unique_ptr<QORMessage> handed;
  // The text is parsed again, which shows that the agent was handed a complete configuration that
  // already holds the new realm.
  ASSERT_EQ(QORMessage::loadFromXml(agent->received[0], &handed), 0);
  EXPECT_EQ(idsOf(realmsIn(*handed)), std::vector<QORGUID>{added->id});
  EXPECT_EQ(agent->received[0].find(kPassword), std::string::npos);
  // With an agent present, storing is the agent's task, so the local file stays unchanged even
  // when the edit succeeds.
  EXPECT_EQ(readFile(path_), fileBefore);
  EXPECT_EQ(listOf(*registry).back(), added);
}

TEST_F(RealmEditTest, SaveThatCannotMoveLeavesTheFileByteForByte) {
  auto existing = plainRealm(newId(), "existing");
  auto registry = registryWith({existing});
  const std::string fileBefore = readFile(path_);
  const std::string configBefore = registry->getConfig()->toXml();
  const QORRealmList listBefore = listOf(*registry);

  // From here to the reset only the move onto the configuration file fails. Results and messages
  // are collected first and checked after the switch is off again.
  failRenames = true;
  auto added = dirRealm(QORGUID(), "Corp", "ldap://corp", "cn=admin");
  int addResult = registry->addRealm(added, kPassword);
  std::string addMessage = getErrorMessage();
  int delResult = registry->delRealm(existing->id);
  std::string delMessage = getErrorMessage();
  failRenames = false;

  EXPECT_EQ(addResult, -7);
  EXPECT_EQ(addMessage, "Couldn't save Tessark configuration");
  EXPECT_EQ(delResult, -7);
  EXPECT_EQ(delMessage, "Couldn't save Tessark configuration");
  EXPECT_EQ(readFile(path_), fileBefore);
  EXPECT_TRUE(strayFiles().empty());  // the temporary files are gone
  expectNoPasswordOnDisk();

  // addRealm changed nothing but the record, and took back the credentials it had stored;
  // delRealm's change stays in memory and in the message.
  std::string login, password;
  EXPECT_EQ(QORProtectedStorage::getLogin(added->id.toString(), &login, &password),
            QORProtectedStorage::kNoEntry);
  QORRealmList list = listOf(*registry);
  // One fewer, not the same number: the removal stays in effect in memory although its save
  // failed, while the failed add left no entry behind.
  EXPECT_EQ(list.size(), listBefore.size() - 1);
  EXPECT_FALSE(registry->getRealm(existing->id));
  EXPECT_FALSE(registry->getRealm(added->id));
  EXPECT_NE(registry->getConfig()->toXml(), configBefore);
  EXPECT_TRUE(realmsIn(*registry->getConfig()).empty());

  // The next store writes the earlier removal too.
  auto next = plainRealm(QORGUID(), "next");
  ASSERT_EQ(registry->addRealm(next, ""), 0);
  // Only the new realm is in the file: the save writes the whole message, from which the earlier
  // removal had already taken the existing realm.
  EXPECT_EQ(idsOf(realmsInFile()), std::vector<QORGUID>{next->id});
}

TEST_F(RealmEditTest, ProtectedStorageFailureStopsTheEdit) {
  auto directory = dirRealm(newId(), "Corp", "ldap://corp", "cn=admin");
  auto registry = registryWith({directory});
  // A folder takes the place of the file that protected storage needs, so storing credentials
  // fails while the configuration file itself could still be written.
  ASSERT_EQ(mkdir((path_ + ".secrets").c_str(), 0700), 0);
  const std::string fileBefore = readFile(path_);
  const QORRealmList listBefore = listOf(*registry);

  EXPECT_EQ(registry->addRealm(dirRealm(QORGUID(), "New", "ldap://new", "cn=new"), kPassword), -7);
  EXPECT_EQ(getErrorMessage(), "Couldn't write to protected storage");
  QORDirRealm content = *directory;
  content.directory = "ldap://changed";
  const std::string password = kPassword;
  EXPECT_EQ(registry->setRealm(content, &password), -7);
  EXPECT_EQ(getErrorMessage(), "Couldn't write to protected storage");

  EXPECT_EQ(listOf(*registry), listBefore);
  // The record in the registry still has its old directory, so the credentials are stored before
  // the record is changed.
  EXPECT_EQ(boost::dynamic_pointer_cast<QORDirRealm>(registry->getRealm(directory->id))->directory,
            "ldap://corp");
  EXPECT_EQ(readFile(path_), fileBefore);
}

TEST_F(RealmEditTest, EditsWithoutAUsableConfigurationTouchNothing) {
  struct Case {
    const char* what;
    bool holdsMessage;
  };
  for (const Case& c : {Case{"no message", false}, Case{"no 1307", true}}) {
    SCOPED_TRACE(c.what);
    ConfigShape noAgent;
    noAgent.agentSection = false;
    // Either no message at all, or one that lacks the agent section; both leave addRealm nowhere
    // to put a realm, but the other calls tell them apart.
    QORConfiguration::setLocalMessage(c.holdsMessage ? makeConfig({}, noAgent) : nullptr);
    QORRealmsManager registry(QORAccessProviderPtr(), registeredRealms());
    EXPECT_EQ(registry.getConfig() != nullptr, c.holdsMessage);

    const QORGUID oldId = newId();
    auto realm = plainRealm(oldId, "new");
    EXPECT_EQ(registry.addRealm(realm, kPassword), -8);
    EXPECT_EQ(getErrorMessage(), "Invalid Tessark configuration");
    // Without a message the call stops before it assigns a new id. With one it gets further, so
    // the id is not checked in that case.
    if (!c.holdsMessage) {
      EXPECT_EQ(realm->id, oldId);
    }
    // The presence of a message is checked first, giving -8; with a message the lookup runs next
    // and gives -9 for an unknown id.
    EXPECT_EQ(registry.delRealm(newId()), c.holdsMessage ? -9 : -8);
    EXPECT_EQ(registry.setRealm(*plainRealm(newId(), "x"), nullptr), c.holdsMessage ? -9 : -8);
    // The same order holds for a null record: -8 without a message, and -1 for the record itself
    // once there is one.
    EXPECT_EQ(registry.addRealm(boost::shared_ptr<QORRealm>(), ""), c.holdsMessage ? -1 : -8);
    // None of the failed edits may create a configuration file where there was none.
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

}  // namespace
