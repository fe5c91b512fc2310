// Principal changes of the directory back end over a directory in memory (fake_directory.h):
// what is written for each request, the checks made before the server is asked, the two ways a
// password reaches the server, and the refusals as codes. The server's own view of the same
// requests is in principal_management_slapd_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <boost/make_shared.hpp>

#include "directory/directory_backend.h"
#include "directory/posix_ids.h"
#include "directory/record_attributes.h"
#include "engine/backend_manager.h"
#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/result_codes.h"
#include "framework/storage/protected_storage.h"
#include "tests/directory/fake_directory.h"
#include "tests/support/temp_dir.h"

namespace {

using fake_directory::entry;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace qor_result;

const char kBase[] = "dc=example,dc=test";
const char kUidCounter[] = "cn=next-uidNumber-10000-2147483647,dc=example,dc=test";
const char kPasswordModify[] = "1.3.6.1.4.1.4203.1.11.1";

class PrincipalChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfigurationFile(folder_.file("agent.xml"));
    state_ = std::make_shared<fake_directory::State>();
    state_->rootDse = entry("", {{"namingContexts", {kBase}},
                                 {"supportedExtension", {kPasswordModify}}});
    state_->entries.push_back(entry(kBase, {{"objectClass", {"domain"}}}));
    state_->entries.push_back(entry(std::string("ou=people,") + kBase, {}));
    state_->entries.push_back(entry(std::string("ou=groups,") + kBase, {}));
    state_->entries.push_back(entry(std::string("uid=u1,ou=people,") + kBase,
                                    {{"objectClass", {"posixAccount"}},
                                     {"uid", {"u1"}},
                                     {"uidNumber", {"12000"}}}));
    state_->entries.push_back(entry(std::string("cn=team,ou=groups,") + kBase,
                                    {{"objectClass", {"groupOfNames", "posixGroup"}},
                                     {"cn", {"team"}},
                                     {"gidNumber", {"30000"}},
                                     {"member", {std::string("uid=u1,ou=people,") + kBase}}}));
    realm_ = boost::make_shared<QORDirRealm>();
    realm_->id.generate();
    realm_->name = "Corp";
    realm_->directory = std::string("ldap://127.0.0.1:1389/") + kBase + "????x-schema=rfc2307bis";
    realm_->credentials.login.set("cn=writer,dc=example,dc=test");
    ASSERT_EQ(0, QORProtectedStorage::setLogin(realm_->id.toString(), "cn=writer", "w"));
    bind();
  }

  // A back end of realm_ over state_, as they are now.
  void bind() {
    auto state = state_;
    backend_ = boost::make_shared<QORAuthMDirectoryLocal>(
        manager_, [state](const LdapConnectionOptions&) {
          return std::make_unique<fake_directory::FakeConnection>(state);
        });
    ASSERT_EQ(0, backend_->init(realm_, nullptr)) << getErrorMessage();
  }

  QORSecurityPrincipal record(const std::string& name) {
    QORSecurityPrincipal r;
    r.name.name.set(name);
    r.name.realmId = realm_->id;
    return r;
  }
  QORAuthName name(const std::string& text) { return record(text).name; }
  const DirectoryEntry* find(const std::string& dn) {
    for (const DirectoryEntry& e : state_->entries) {
      if (fake_directory::lower(e.dn) == fake_directory::lower(dn)) return &e;
    }
    return nullptr;
  }

  TempDir folder_;
  QORAuthMBaseLocalManager manager_{QORAccessProviderPtr()};
  std::shared_ptr<fake_directory::State> state_;
  boost::shared_ptr<QORDirRealm> realm_;
  boost::shared_ptr<QORAuthMDirectoryLocal> backend_;
};

TEST_F(PrincipalChangesTest, BadNamesAreRefusedBeforeTheServerIsAsked) {
  for (const std::string& bad : {std::string(), std::string("tab\there"), std::string("n\nl")}) {
    EXPECT_EQ(kFailed, backend_->addUser(record(bad), "pw")) << bad;
    EXPECT_EQ(kFailed, backend_->addGroup(record(bad))) << bad;
    EXPECT_EQ(kFailed, backend_->delUser({name(bad)})) << bad;
  }
  EXPECT_THAT(getErrorMessage(), HasSubstr("control character"));
  EXPECT_THAT(state_->requests, IsEmpty());
  EXPECT_THAT(state_->changes, IsEmpty());
}

TEST_F(PrincipalChangesTest, APasswordGoesThroughPasswordModifyElseIntoUserPassword) {
  ASSERT_EQ(kOk, backend_->addUser(record("ann"), "ann-pw")) << getErrorMessage();
  const std::string dn = std::string("uid=ann,ou=people,") + kBase;
  EXPECT_EQ("ann-pw", state_->passwords[fake_directory::lower(dn)]);
  ASSERT_NE(nullptr, find(dn));
  EXPECT_FALSE(find(dn)->has("userpassword"));
  EXPECT_EQ("12001", find(dn)->first("uidnumber"));  // above the highest in use

  // A server without the operation gets a userPassword it hashes itself.
  state_->rootDse.attributes.erase("supportedextension");
  bind();
  ASSERT_EQ(kOk, backend_->addUser(record("bob"), "bob-pw")) << getErrorMessage();
  EXPECT_THAT(find(std::string("uid=bob,ou=people,") + kBase)->values("userpassword"),
              ElementsAre("bob-pw"));
  ASSERT_EQ(kOk, backend_->editUser(name("u1"), record("u1"), "new-pw")) << getErrorMessage();
  ASSERT_EQ(1u, state_->lastParts.size());
  EXPECT_EQ(DirectoryModification::Operation::kReplace, state_->lastParts[0].operation);
  EXPECT_EQ("userPassword", state_->lastParts[0].attribute);
}

// A server lists its extended operations in any order; one with TLS lists StartTLS first.
TEST_F(PrincipalChangesTest, PasswordModifyIsFoundAnywhereAmongTheExtensions) {
  const char kStartTls[] = "1.3.6.1.4.1.1466.20037";
  const char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
  const struct {
    std::vector<std::string> extensions;
    bool passwordModify;
  } cases[] = {
      {{kStartTls, kPasswordModify}, true},
      {{kStartTls, kWhoAmI, kPasswordModify}, true},
      {{kPasswordModify, kStartTls}, true},
      {{kStartTls, kWhoAmI}, false},
      {{"1.3.6.1.4.1.4203.1.11.1.9"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    state_->rootDse.attributes["supportedextension"] = c.extensions;
    bind();
    const std::string name = "p" + std::to_string(n++);
    ASSERT_EQ(kOk, backend_->addUser(record(name), name + "-pw")) << getErrorMessage();
    const std::string dn = "uid=" + name + ",ou=people," + kBase;
    ASSERT_NE(nullptr, find(dn));
    EXPECT_EQ(c.passwordModify, state_->passwords.count(fake_directory::lower(dn)) == 1) << name;
    EXPECT_EQ(!c.passwordModify, find(dn)->has("userpassword")) << name;
  }
}

TEST_F(PrincipalChangesTest, RefusalsOfTheServerKeepTheirReasons) {
  state_->readOnly = true;
  EXPECT_EQ(kInsufficientAccess, backend_->addGroup(record("g")));
  EXPECT_THAT(getErrorMessage(), HasSubstr("insufficient access"));
  EXPECT_THAT(getErrorMessage(), HasSubstr("cn=writer,dc=example,dc=test"));
  state_->readOnly = false;
  EXPECT_EQ(kEntryExists, backend_->addUser(record("u1"), ""));
  EXPECT_EQ(kNotFound, backend_->delUser({name("u1"), name("ghost")}));
  EXPECT_THAT(getErrorMessage(), HasSubstr("Cannot find principal ghost."));
  EXPECT_NE(nullptr, find(std::string("uid=u1,ou=people,") + kBase));  // nothing removed
  // A full range says so rather than reusing an id.
  realm_->directory += ",x-gid-range=30000-30000";
  bind();
  EXPECT_EQ(kConstraintViolation, backend_->addGroup(record("late")));
  EXPECT_THAT(getErrorMessage(), HasSubstr("no free gidNumber in 30000-30000"));
}

// A change acts only on the entry whose own name is the name given: a second value of the
// naming attribute (uid: u1 and uid: alias; cn: team and cn: crew) finds the entry on the
// server, but no request by that value may change it.
TEST_F(PrincipalChangesTest, ChangesNeverActOnAnEntryThroughASecondNameValue) {
  for (DirectoryEntry& e : state_->entries) {
    if (e.first("uid") == "u1") e.attributes["uid"].push_back("alias");
    if (e.first("cn") == "team") e.attributes["cn"].push_back("crew");
  }
  QORSecurityPrincipal described = record("");
  described.attributes.insert(boost::make_shared<QORNamedOpStrListProperty>("description"));
  const struct {
    const char* what;
    std::function<int()> request;
  } cases[] = {
      {"user del", [&] { return backend_->delUser({name("alias")}); }},
      {"user edit", [&] { return backend_->editUser(name("ALIAS"), described, ""); }},
      {"group add-member", [&] { return backend_->addToGroup(name("team"), {name("alias")}); }},
      {"group del-member", [&] { return backend_->delFromGroup(name("team"), {name("alias")}); }},
      {"group del", [&] { return backend_->delGroup({name("crew")}); }},
      {"group edit", [&] { return backend_->editGroup(name("crew"), described); }},
      {"add-member to", [&] { return backend_->addToGroup(name("crew"), {name("u1")}); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kNotFound, c.request()) << c.what;
    EXPECT_THAT(getErrorMessage(), HasSubstr("Cannot find principal")) << c.what;
  }
  EXPECT_THAT(state_->changes, IsEmpty());
  // The name is still taken for new principals and renames.
  EXPECT_EQ(kEntryExists, backend_->addUser(record("alias"), ""));
  EXPECT_EQ(kEntryExists, backend_->addGroup(record("crew")));
  EXPECT_THAT(state_->changes, IsEmpty());
  // The entry's own name, in any ASCII case, still acts on it.
  ASSERT_EQ(kOk, backend_->delFromGroup(name("Team"), {name("U1")})) << getErrorMessage();
  EXPECT_THAT(state_->changes, ElementsAre(std::string("modify cn=team,ou=groups,") + kBase));
}

// A groupOfNames needs a member: its last one is replaced by the empty DN, which the next
// member replaces again.
TEST_F(PrincipalChangesTest, AGroupOfNamesKeepsAPlaceholderWhileEmpty) {
  const std::string team = std::string("cn=team,ou=groups,") + kBase;
  ASSERT_EQ(kOk, backend_->delFromGroup(name("team"), {name("u1")})) << getErrorMessage();
  EXPECT_THAT(find(team)->values("member"), ElementsAre(""));
  ASSERT_EQ(kOk, backend_->addToGroup(name("team"), {name("u1")})) << getErrorMessage();
  EXPECT_THAT(find(team)->values("member"), ElementsAre(std::string("uid=u1,ou=people,") + kBase));
  ASSERT_EQ(kOk, backend_->delUser({name("u1")})) << getErrorMessage();
  EXPECT_THAT(find(team)->values("member"), ElementsAre(""));
}

// POSIX ids come from a counter entry that one modify moves on: made on first use after the
// highest id in use, it hands out ids that no other client gets and skips those that entries of
// other tools hold.
TEST_F(PrincipalChangesTest, IdsComeFromTheDirectorysCounter) {
  ASSERT_EQ(kOk, backend_->addUser(record("ann"), "")) << getErrorMessage();
  EXPECT_EQ("12001", find(std::string("uid=ann,ou=people,") + kBase)->first("uidnumber"));
  ASSERT_NE(nullptr, find(kUidCounter));
  EXPECT_THAT(find(kUidCounter)->values("uidnumber"), ElementsAre("12002"));
  EXPECT_THAT(find(kUidCounter)->values("objectclass"), Contains("extensibleObject"));

  // Another client takes 12002 between our read and our step: ours fails and takes 12003.
  bool raced = false;
  state_->beforeChange = [&](fake_directory::State& state, const std::string& change) {
    if (raced || change != std::string("modify ") + kUidCounter) return DirectoryStatus::kOk;
    raced = true;
    for (DirectoryEntry& e : state.entries) {
      if (e.dn == kUidCounter) e.attributes["uidnumber"] = {"12003"};
    }
    return DirectoryStatus::kOk;
  };
  ASSERT_EQ(kOk, backend_->addUser(record("bea"), "")) << getErrorMessage();
  EXPECT_TRUE(raced);
  EXPECT_EQ("12003", find(std::string("uid=bea,ou=people,") + kBase)->first("uidnumber"));

  // A unique constraint of the server refuses the counter a value that an entry holds (slapd's
  // unique overlay checks the counter's values too), twice at the same value, as for an entry
  // of another tool: the step goes past the highest id in use.
  state_->entries.push_back(entry(std::string("uid=t0,ou=people,") + kBase,
                                  {{"objectClass", {"posixAccount"}}, {"uid", {"t0"}},
                                   {"uidNumber", {"12006"}}}));
  int refusals = 0;
  state_->beforeChange = [&](fake_directory::State&, const std::string& change) {
    if (refusals == 2 || change != std::string("modify ") + kUidCounter) {
      return DirectoryStatus::kOk;
    }
    ++refusals;
    return DirectoryStatus::kConstraintViolation;
  };
  ASSERT_EQ(kOk, backend_->addUser(record("bo"), "")) << getErrorMessage();
  EXPECT_EQ(2, refusals);
  EXPECT_EQ("12007", find(std::string("uid=bo,ou=people,") + kBase)->first("uidnumber"));
  state_->beforeChange = nullptr;

  // Another tool made entries at and above the counter: the next id is past the highest.
  state_->entries.push_back(entry(std::string("uid=t1,ou=people,") + kBase,
                                  {{"objectClass", {"posixAccount"}}, {"uid", {"t1"}},
                                   {"uidNumber", {"12008"}}}));
  state_->entries.push_back(entry(std::string("uid=t2,ou=people,") + kBase,
                                  {{"objectClass", {"posixAccount"}}, {"uid", {"t2"}},
                                   {"uidNumber", {"12009"}}}));
  ASSERT_EQ(kOk, backend_->addUser(record("cid"), "")) << getErrorMessage();
  EXPECT_EQ("12010", find(std::string("uid=cid,ou=people,") + kBase)->first("uidnumber"));
  EXPECT_THAT(find(kUidCounter)->values("uidnumber"), ElementsAre("12011"));

  // Groups count in a counter of their own, of their realm's range.
  realm_->directory += ",x-gid-range=30000-39999";
  bind();
  ASSERT_EQ(kOk, backend_->addGroup(record("crew"))) << getErrorMessage();
  EXPECT_EQ("30001", find(std::string("cn=crew,ou=groups,") + kBase)->first("gidnumber"));
  EXPECT_NE(nullptr, find(std::string("cn=next-gidNumber-30000-39999,") + kBase));
}

TEST_F(PrincipalChangesTest, WithoutTheCounterIdsAreAllocatedAsBeforeAndABrokenOneIsAnError) {
  std::vector<std::string> logged;
  const Logger::Sink previous =
      Logger::setSink([&](const std::string& line) { logged.push_back(line); });
  state_->readOnlyDns = {fake_directory::lower(kUidCounter)};
  EXPECT_EQ(kOk, backend_->addUser(record("ann"), "")) << getErrorMessage();
  EXPECT_EQ(kOk, backend_->addUser(record("bob"), "")) << getErrorMessage();
  Logger::setSink(previous);
  EXPECT_EQ("12001", find(std::string("uid=ann,ou=people,") + kBase)->first("uidnumber"));
  EXPECT_EQ("12002", find(std::string("uid=bob,ou=people,") + kBase)->first("uidnumber"));
  ASSERT_EQ(1u, logged.size());  // once per back end, not per add
  EXPECT_THAT(logged[0], HasSubstr("cannot keep the id counter " + std::string(kUidCounter)));

  state_->readOnlyDns.clear();
  state_->entries.push_back(entry(kUidCounter, {{"objectClass", {"device"}},
                                                {"uidNumber", {"12003", "12004"}}}));
  bind();
  EXPECT_EQ(kFailed, backend_->addUser(record("cid"), ""));
  EXPECT_THAT(getErrorMessage(), HasSubstr("holds no single uidNumber value; remove the entry"));
  EXPECT_EQ(nullptr, find(std::string("uid=cid,ou=people,") + kBase));
}

// The default home directory is /home/NAME only for a plain ASCII name; any other name needs
// one given, since a path made up from it would be one nobody chose (and "/" or ".." another
// place).
TEST_F(PrincipalChangesTest, OnlyPlainNamesGetADefaultHomeDirectory) {
  const struct {
    const char* name;
    const char* home;  // nullptr: refused
  } cases[] = {
      {"ann", "/home/ann"}, {"j.doe_2-x", "/home/j.doe_2-x"}, {"jos\xc3\xa9", nullptr},
      {"a/b", nullptr},     {"..", nullptr},                  {".", nullptr},
      {"comma,name", nullptr},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    const int rc = backend_->addUser(record(name), "");
    const DirectoryEntry* added = find("uid=" + name + ",ou=people," + kBase);
    if (c.home != nullptr) {
      EXPECT_EQ(kOk, rc) << name << ": " << getErrorMessage();
      ASSERT_NE(nullptr, added) << name;
      EXPECT_THAT(added->values("homedirectory"), ElementsAre(c.home));
    } else {
      EXPECT_EQ(kFailed, rc) << name;
      EXPECT_THAT(getErrorMessage(), HasSubstr("give one with --attr homeDirectory=PATH")) << name;
      EXPECT_EQ(nullptr, added) << name;
    }
  }
  QORSecurityPrincipal jose = record("jos\xc3\xa9");
  auto home = boost::make_shared<QORNamedOpStrListProperty>("homeDirectory",
                                                            QORNamedOpStrListProperty::kAdd);
  home->set({"/home/jose"});
  jose.attributes.insert(home);
  ASSERT_EQ(kOk, backend_->addUser(jose, "")) << getErrorMessage();
}

// A change whose answer was lost is read back through the back end as well: made, it is
// success, not "entry exists" or "no such entry"; a password, which cannot be read back, is
// -26 with a message that says what to check.
TEST_F(PrincipalChangesTest, LostAnswersAreReadBackNotRepeated) {
  using fake_directory::LostAnswer;
  const std::string dora = std::string("uid=dora,ou=people,") + kBase;
  // The answer lost is the user's own add, after the counter's creation and step.
  state_->beforeChange = [&](fake_directory::State& state, const std::string& change) {
    if (change == "add " + dora) state.lostAnswers = {LostAnswer{true, false, false}};
    return DirectoryStatus::kOk;
  };
  ASSERT_EQ(kOk, backend_->addUser(record("dora"), "dora-pw")) << getErrorMessage();
  EXPECT_EQ("dora-pw", state_->passwords[fake_directory::lower(dora)]);
  EXPECT_EQ(1, std::count(state_->changes.begin(), state_->changes.end(), "add " + dora));

  state_->beforeChange = [&](fake_directory::State& state, const std::string& change) {
    if (change == "remove " + dora) state.lostAnswers = {LostAnswer{true, false, false}};
    return DirectoryStatus::kOk;
  };
  ASSERT_EQ(kOk, backend_->delUser({name("dora")})) << getErrorMessage();
  EXPECT_EQ(nullptr, find(dora));

  state_->beforeChange = nullptr;
  state_->lostAnswers = {LostAnswer{true, false, false}};
  EXPECT_EQ(kChangeUncertain, backend_->editUser(name("u1"), record("u1"), "new-pw"));
  EXPECT_THAT(getErrorMessage(),
              AllOf(HasSubstr("cannot change user 'u1' (password) for certain"),
                    HasSubstr("may have been made"), HasSubstr("look at that entry"),
                    Not(HasSubstr("new-pw"))));

  // A new user whose password's answer is lost goes again: nothing was added.
  const std::string eve = std::string("uid=eve,ou=people,") + kBase;
  state_->beforeChange = [&](fake_directory::State& state, const std::string& change) {
    if (change == "password " + eve) state.lostAnswers = {LostAnswer{true, false, false}};
    return DirectoryStatus::kOk;
  };
  EXPECT_EQ(kNotImplemented, backend_->addUser(record("eve"), "eve-pw"));
  EXPECT_THAT(getErrorMessage(),
              HasSubstr("the new entry was removed again, so nothing was added"));
  EXPECT_EQ(nullptr, find(eve));
}

TEST(RecordAttributes, AttributesOwnedByOtherRequestsAreRefused) {
  const SchemaMap& schema = SchemaMap::of(SchemaProfile::kRfc2307AndBis);
  const struct {
    std::string attribute;
    std::vector<std::string> values;
    QORNamedOpStrListProperty::Op op;
    const char* says;  // nullptr: accepted
  } cases[] = {
      {"mail", {"a@b"}, QORNamedOpStrListProperty::kAdd, nullptr},
      {"mail", {}, QORNamedOpStrListProperty::kDelete, nullptr},
      {"name", {"x"}, QORNamedOpStrListProperty::kReplace, "rename"},
      {"uid", {"x"}, QORNamedOpStrListProperty::kReplace, "rename"},
      {"userPassword", {"x"}, QORNamedOpStrListProperty::kReplace, "password"},
      {"memberUid", {"x"}, QORNamedOpStrListProperty::kAdd, "add-member"},
      {"objectSid", {"x"}, QORNamedOpStrListProperty::kReplace, "SIDs"},
      {"bad name", {"x"}, QORNamedOpStrListProperty::kReplace, "not an attribute name"},
      {"mail", {}, QORNamedOpStrListProperty::kAdd, "no value"},
      {"mail", {""}, QORNamedOpStrListProperty::kReplace, "empty value"},
  };
  for (const auto& c : cases) {
    auto property = boost::make_shared<QORNamedOpStrListProperty>(c.attribute, c.op);
    property->set(c.values);
    std::vector<DirectoryModification> out;
    std::string problem;
    const bool ok = recordChanges(schema, false, {property}, false, &out, &problem);
    EXPECT_EQ(c.says == nullptr, ok) << c.attribute << ": " << problem;
    if (c.says != nullptr) {
      EXPECT_THAT(problem, HasSubstr(c.says)) << c.attribute;
    }
  }
}

// LDAP names attributes without regard to case: a password attribute in any spelling is
// refused as a record attribute and wiped once sent, and no other attribute is taken for one.
TEST(SecretAttributes, AreKnownInAnyLetterCaseAndWithOptions) {
  const SchemaMap& schema = SchemaMap::of(SchemaProfile::kRfc2307AndBis);
  const struct {
    const char* attribute;
    bool secret;
  } cases[] = {
      {"userpassword", true},     {"userPassword", true},     {"USERPASSWORD", true},
      {"UserPassword;binary", true}, {"unicodePWD", true},    {"SambaNTPassword", true},
      {"KRBPRINCIPALKEY", true},  {"mail", false},            {"password", false},
      {"userPasswordHint", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.secret, isSecretAttribute(c.attribute)) << c.attribute;

    auto property =
        boost::make_shared<QORNamedOpStrListProperty>(c.attribute, QORNamedOpStrListProperty::kAdd);
    property->set({"clear-text"});
    std::vector<DirectoryModification> out;
    std::string problem;
    EXPECT_EQ(!c.secret, recordChanges(schema, false, {property}, true, &out, &problem))
        << c.attribute;

    std::vector<DirectoryModification> sent = {
        {DirectoryModification::Operation::kReplace, c.attribute, {"clear-text"}}};
    wipeSecretValues(&sent);
    EXPECT_EQ(c.secret, sent[0].values[0] != "clear-text") << c.attribute;
  }
}

TEST(PosixIds, TheNextIdIsAboveTheHighestInTheRangeAndTheLastTried) {
  const PosixIdRange range{100, 200};
  EXPECT_EQ(100u, *nextPosixId({}, range, 0));
  EXPECT_EQ(151u, *nextPosixId({"50", "150", "99999", "x", "-3"}, range, 0));
  EXPECT_EQ(161u, *nextPosixId({"150"}, range, 160));
  EXPECT_FALSE(nextPosixId({"200"}, range, 0).has_value());
  EXPECT_TRUE(earlierEntry("20240101000000.000001Z#000000#000#000000", "",
                           "20240101000000.000002Z#000000#000#000000", ""));
  EXPECT_FALSE(earlierEntry("", "20240101000000Z", "", "20240101000000Z"));  // a tie: both yield
}

}  // namespace
