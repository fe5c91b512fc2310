// The directory back end over a directory in memory (fake_directory.h): binding a realm,
// names and SIDs both ways, authentication and tokens, listings with memberships, and what each
// kind of failure answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "directory/directory_backend.h"
#include "directory/principal_name.h"
#include "directory/schema_map.h"
#include "directory/search_filter.h"
#include "engine/backend_manager.h"
#include "framework/agent/configuration.h"
#include "framework/agent/directory_settings.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/base/result_codes.h"
#include "framework/messages/message_tags.h"
#include "framework/messages/principal_batches.h"
#include "framework/requests/known_login.h"
#include "framework/storage/protected_storage.h"
#include "tests/directory/fake_directory.h"
#include "tests/support/temp_dir.h"

namespace {

using fake_directory::entry;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace qor_result;

const char kBase[] = "dc=example,dc=test";
const char kReader[] = "cn=reader,dc=example,dc=test";
const int kUsers = 12;  // more than the few principals whose groups are searched one by one

std::string userDn(const std::string& uid) { return "uid=" + uid + ",ou=people," + kBase; }
std::string groupDn(const std::string& cn) { return "cn=" + cn + ",ou=groups," + kBase; }

std::string binarySid(const std::string& text) {
  QORSID sid;
  EXPECT_EQ(0, QORSID::fromString(text, &sid)) << text;
  return sid.toBinary();
}

// users u0..u11 (uidNumber 10000+i, primary group staff), staff (memberUid u3), the chain
// nest1 -> nest2 -> nest3 (holds u1), the loop loop1 <-> loop2 (loop2 holds u2), a user with
// an objectSid of the directory's domain (the naming context's objectSid), one without any id,
// one whose name is filter syntax.
std::shared_ptr<fake_directory::State> testDirectory() {
  auto state = std::make_shared<fake_directory::State>();
  state->rootDse = entry("", {{"namingContexts", {kBase}}});
  state->entries.push_back(
      entry(kBase, {{"objectClass", {"domain"}}, {"objectSid", {binarySid("S-1-5-21-1-2-3")}}}));
  auto user = [&](const std::string& uid,
                  std::vector<std::pair<std::string, std::vector<std::string>>> more) {
    more.push_back({"objectClass", {"inetOrgPerson", "posixAccount"}});
    more.push_back({"uid", {uid}});
    more.push_back({"cn", {"User " + uid}});
    more.push_back({"userPassword", {"{SSHA}hash"}});
    state->entries.push_back(entry(userDn(uid), more));
    state->passwords[fake_directory::lower(userDn(uid))] = "secret-" + uid;
  };
  for (int i = 0; i < kUsers; ++i) {
    const std::string uid = "u" + std::to_string(i);
    user(uid, {{"uidNumber", {std::to_string(10000 + i)}},
               {"gidNumber", {"20000"}},
               {"mail", {uid + "@example.test"}},
               {"description", {i == 5 ? "Backup operator" : "plain"}}});
  }
  user("win", {{"objectSid", {binarySid("S-1-5-21-1-2-3-1104")}}, {"uidNumber", {"10500"}}});
  state->entries.push_back(
      entry(userDn("nouid"), {{"objectClass", {"inetOrgPerson"}}, {"uid", {"nouid"}}}));
  user("*)(uid=*", {{"uidNumber", {"10600"}}});

  auto group = [&](const std::string& cn,
                   std::vector<std::pair<std::string, std::vector<std::string>>> more) {
    more.push_back({"cn", {cn}});
    state->entries.push_back(entry(groupDn(cn), more));
  };
  group("staff",
        {{"objectClass", {"posixGroup"}}, {"gidNumber", {"20000"}}, {"memberUid", {"u3"}}});
  group("nest1", {{"objectClass", {"groupOfNames", "posixGroup"}},
                  {"gidNumber", {"29001"}},
                  {"member", {groupDn("nest2")}}});
  group("nest2", {{"objectClass", {"groupOfNames", "posixGroup"}},
                  {"gidNumber", {"29002"}},
                  {"member", {groupDn("nest3")}}});
  group("nest3", {{"objectClass", {"groupOfNames", "posixGroup"}},
                  {"gidNumber", {"29003"}},
                  {"member", {userDn("u1")}}});
  group("loop1", {{"objectClass", {"groupOfNames", "posixGroup"}},
                  {"gidNumber", {"29101"}},
                  {"member", {groupDn("loop2")}}});
  group("loop2", {{"objectClass", {"groupOfNames", "posixGroup"}},
                  {"gidNumber", {"29102"}},
                  {"member", {groupDn("loop1"), userDn("u2")}}});
  return state;
}

class DirectoryBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfigurationFile(folder_.file("agent.xml"));
    state_ = testDirectory();
    realm_ = makeRealm("Corp", kReader, "reader-secret");
  }

  boost::shared_ptr<QORDirRealm> makeRealm(const std::string& name, const std::string& login,
                                           const std::string& password) {
    auto realm = boost::make_shared<QORDirRealm>();
    realm->id.generate();
    realm->ownId.set(realm->id);
    realm->name = name;
    realm->directory = std::string("ldap://127.0.0.1:1389/") + kBase;
    if (!login.empty()) {
      realm->credentials.login.set(login);
      EXPECT_EQ(0, QORProtectedStorage::setLogin(realm->id.toString(), login, password));
    }
    return realm;
  }

  boost::shared_ptr<QORAuthMDirectoryLocal> backend(
      const boost::shared_ptr<QORDirRealm>& realm,
      boost::shared_ptr<QORAuthMBaseLocal> related = {}, int* rc = nullptr) {
    auto state = state_;
    auto made = boost::make_shared<QORAuthMDirectoryLocal>(
        manager_, [this, state](const LdapConnectionOptions& options) {
          options_.push_back(options);
          return std::make_unique<fake_directory::FakeConnection>(state);
        });
    const int result = made->init(realm, related);
    if (rc != nullptr)
      *rc = result;
    else
      EXPECT_EQ(0, result) << getErrorMessage();
    return made;
  }

  QORSID ownSid(const QORDirRealm& realm, bool group, uint32_t id) {
    return *DirectorySidRule(realm.ownId.get()).posixSid(group, id);
  }

  static std::set<std::string> names(const QORAuthNameSet& set) {
    std::set<std::string> result;
    for (const QORAuthName& n : set) result.insert(n.name.get());
    return result;
  }

  const QORSecurityPrincipal* find(const QORPrincipalSet& set, const std::string& name) {
    for (const auto& p : set) {
      if (p->name.name.get() == name) return p.get();
    }
    ADD_FAILURE() << name << " not listed";
    return nullptr;
  }

  TempDir folder_;
  QORAuthMBaseLocalManager manager_{QORAccessProviderPtr()};
  std::shared_ptr<fake_directory::State> state_;
  boost::shared_ptr<QORDirRealm> realm_;
  std::vector<LdapConnectionOptions> options_;
};

TEST_F(DirectoryBackendTest, InitBindsTheServiceLoginWithItsStoredPassword) {
  QORDirectorySettings::setOperationTimeoutMs(1500);
  auto b = backend(realm_);
  EXPECT_TRUE(options_.empty()) << "init must open no connection";
  EXPECT_TRUE(state_->requests.empty()) << "init must not ask the directory";
  QORSID sid;
  ASSERT_EQ(kOk, b->getSID(&sid, QORAuthName("u0", "")));
  ASSERT_EQ(1u, options_.size());
  EXPECT_EQ(kReader, options_[0].bindDn);
  EXPECT_EQ("reader-secret", options_[0].password);
  EXPECT_EQ(1500, options_[0].operationTimeoutMs);
  ASSERT_EQ(1u, options_[0].servers.size());
  EXPECT_EQ("ldap://127.0.0.1:1389", options_[0].servers[0].url());

  ASSERT_EQ(kOk, backend(makeRealm("Anonymous", "", ""))->getSID(&sid, QORAuthName("u0", "")));
  EXPECT_EQ("", options_[1].bindDn);
  EXPECT_EQ("", options_[1].password);
}

TEST_F(DirectoryBackendTest, InitRefusesWhatCannotWork) {
  int rc = 0;
  auto bad = makeRealm("BadUrl", kReader, "pw");
  bad->directory = "http://nowhere";
  backend(bad, {}, &rc);
  EXPECT_EQ(kInvalidConfig, rc);
  EXPECT_THAT(getErrorMessage(),
              HasSubstr("Directory realm 'BadUrl': http://nowhere: not an LDAP URL"));

  // A login whose password never reached protected storage would bind unauthenticated.
  auto nopassword = makeRealm("NoPassword", "", "");
  nopassword->credentials.login.set(kReader);
  backend(nopassword, {}, &rc);
  EXPECT_EQ(kInvalidConfig, rc);
  EXPECT_THAT(getErrorMessage(), HasSubstr("has no password in protected storage"));

  auto plain = boost::make_shared<QORRealm>();
  auto made = boost::make_shared<QORAuthMDirectoryLocal>(manager_);
  EXPECT_EQ(kInvalidConfig, made->init(plain, {}));
  EXPECT_TRUE(options_.empty());
}

TEST_F(DirectoryBackendTest, RealmsShareAConnectionOnlyWithEqualStoredCredentials) {
  auto state = state_;
  auto registry = boost::make_shared<DirectoryRegistry>(
      [this, state](const LdapConnectionOptions& options) {
        options_.push_back(options);
        return std::make_unique<fake_directory::FakeConnection>(state);
      },
      DirectoryPoolSettings());
  auto lookUp = [&](const boost::shared_ptr<QORDirRealm>& realm) {
    auto b = boost::make_shared<QORAuthMDirectoryLocal>(manager_, registry);
    ASSERT_EQ(0, b->init(realm, nullptr)) << getErrorMessage();
    QORSID sid;
    EXPECT_EQ(kOk, b->getSID(&sid, QORAuthName("u0", ""))) << realm->name;
  };
  lookUp(realm_);
  lookUp(makeRealm("Same", kReader, "reader-secret"));
  EXPECT_EQ(1u, options_.size());
  lookUp(makeRealm("OtherPassword", kReader, "another"));
  ASSERT_EQ(2u, options_.size());
  EXPECT_EQ("another", options_[1].password);
  EXPECT_EQ(2u, registry->counts().directories);
}

// What binding a realm takes is kept across requests: each change of what it was made from
// binds anew, a change that another process makes to protected storage included.
TEST_F(DirectoryBackendTest, AKeptBindingGoesWithAnyChangeOfWhatItWasMadeFrom) {
  auto state = state_;
  auto registry = boost::make_shared<DirectoryRegistry>(
      [this, state](const LdapConnectionOptions& options) {
        options_.push_back(options);
        return std::make_unique<fake_directory::FakeConnection>(state);
      },
      DirectoryPoolSettings());
  auto bind = [&](const boost::shared_ptr<QORDirRealm>& realm, int* rc = nullptr) {
    auto b = boost::make_shared<QORAuthMDirectoryLocal>(manager_, registry);
    const int result = b->init(realm, nullptr);
    if (rc != nullptr) *rc = result;
    return b;
  };
  auto sidOfU0 = [&](const boost::shared_ptr<QORDirRealm>& realm) {
    QORSID sid;
    auto b = bind(realm);
    EXPECT_EQ(kOk, b->getSID(&sid, QORAuthName("u0", ""))) << getErrorMessage();
    return sid;
  };
  const std::string id = realm_->id.toString();
  auto fromAnotherProcess = [&](const std::string& password) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(QORProtectedStorage::setLogin(id, kReader, password) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  const int timeout = QORDirectorySettings::operationTimeoutMs();
  const QORSID first = sidOfU0(realm_);
  ASSERT_EQ(1u, options_.size());
  sidOfU0(realm_);
  EXPECT_EQ(1u, options_.size()) << "an unchanged realm keeps its directory";

  const struct {
    const char* change;
    std::function<void()> make;
    std::string password;  // the new connection's
  } cases[] = {
      {"password set by this process",
       [&] { ASSERT_EQ(0, QORProtectedStorage::setLogin(id, kReader, "second")); }, "second"},
      {"password set by another process", [&] { fromAnotherProcess("third"); }, "third"},
      {"operation timeout", [&] { QORDirectorySettings::setOperationTimeoutMs(2500); }, "third"},
      {"URL list", [&] { realm_->directory = std::string("ldap://127.0.0.2/") + kBase; },
       "third"},
  };
  for (const auto& c : cases) {
    const size_t before = options_.size();
    c.make();
    sidOfU0(realm_);
    ASSERT_EQ(before + 1, options_.size()) << c.change << " left the old directory bound";
    EXPECT_EQ(c.password, options_.back().password) << c.change;
  }
  EXPECT_EQ(2500, options_.back().operationTimeoutMs);
  QORDirectorySettings::setOperationTimeoutMs(timeout);
  EXPECT_EQ("ldap://127.0.0.2:389", options_.back().servers.at(0).url());

  QORGUID other;
  other.generate();
  realm_->ownId.set(other);
  EXPECT_NE(first, sidOfU0(realm_)) << "the SIDs follow a new own id";

  ASSERT_EQ(0, QORProtectedStorage::removeLogin(id));
  int rc = 0;
  bind(realm_, &rc);
  EXPECT_EQ(kInvalidConfig, rc);
  EXPECT_THAT(getErrorMessage(), HasSubstr("has no password in protected storage"));
}

TEST_F(DirectoryBackendTest, NamesToSids) {
  auto b = backend(realm_);
  const struct {
    std::string name;
    int rc;
    std::string sid;
  } cases[] = {
      {"u0", kOk, ownSid(*realm_, false, 10000).toString()},
      {"U0", kOk, ownSid(*realm_, false, 10000).toString()},  // the server's matching rule
      {"staff", kOk, ownSid(*realm_, true, 20000).toString()},
      {"win", kOk, "S-1-5-21-1-2-3-1104"},
      {"*)(uid=*", kOk, ownSid(*realm_, false, 10600).toString()},
      {"nouid", kNotFound, ""},
      {"*", kNotFound, ""},
      {"u*", kNotFound, ""},
      {"nobody", kNotFound, ""},
      {"", kNotFound, ""},
  };
  for (const auto& c : cases) {
    QORSID sid;
    EXPECT_EQ(c.rc, b->getSID(&sid, QORAuthName(c.name, ""))) << c.name;
    if (c.rc == kOk) {
      EXPECT_EQ(c.sid, sid.toString()) << c.name;
    }
  }
}

// A name is asked by itself and the classes, and which attribute holds it, are checked on the
// answer; a name equal to an entry's only by case or spaces is the server's matching rule's to
// judge, so the classes' filter asks again.
TEST_F(DirectoryBackendTest, ANameIsAskedAloneAndTheAnswersClassesAndNamesChecked) {
  state_->entries.push_back(entry("uid=acct,ou=devices," + std::string(kBase),
                                  {{"objectClass", {"account"}}, {"uid", {"acct"}}, {"uidNumber", {"10700"}}}));
  state_->entries.push_back(entry("cn=printer,ou=devices," + std::string(kBase),
                                  {{"objectClass", {"device"}}, {"cn", {"printer"}}}));
  state_->entries.push_back(entry(groupDn("u4"), {{"objectClass", {"posixGroup"}},
                                                  {"cn", {"u4"}},
                                                  {"gidNumber", {"29500"}}}));
  auto b = backend(realm_);
  QORSID sid;
  ASSERT_EQ(kOk, b->getSID(&sid, QORAuthName("u1", "")));
  const struct {
    std::string name;
    int code;
    bool group;
    uint32_t id;
    size_t searches;
  } cases[] = {
      {"u0", kOk, false, 10000, 1},
      {"staff", kOk, true, 20000, 1},
      {"u4", kOk, false, 10004, 1},  // the user before the group of its name
      {"User u0", kNotFound, false, 0, 1},  // a user's cn is not its name
      {"acct", kNotFound, false, 0, 1},     // of no user class
      {"printer", kNotFound, false, 0, 1},  // of no group class
      {"U0", kOk, false, 10000, 2},
      {"STAFF", kOk, true, 20000, 2},
      {"U4", kOk, false, 10004, 2},
  };
  for (const auto& c : cases) {
    state_->requests.clear();
    sid = QORSID();
    EXPECT_EQ(c.code, b->getSID(&sid, QORAuthName(c.name, ""))) << "'" << c.name << "'";
    if (c.code == kOk) {
      EXPECT_EQ(ownSid(*realm_, c.group, c.id), sid) << "'" << c.name << "'";
    }
    ASSERT_EQ(c.searches, state_->requests.size()) << "'" << c.name << "'";
    EXPECT_EQ("(|(uid=" + escapeFilterValue(c.name) + ")(cn=" + escapeFilterValue(c.name) + "))",
              state_->requests[0].filter);
    if (c.searches == 2) {
      EXPECT_THAT(state_->requests[1].filter, HasSubstr("objectClass"));
    }
  }
  // A login asks for users alone.
  state_->requests.clear();
  QORToken token;
  EXPECT_EQ(kOk, b->authenticate(&token, QORAuthName("u0", ""), "secret-u0"));
  ASSERT_FALSE(state_->requests.empty());
  EXPECT_EQ("(uid=u0)", state_->requests[0].filter);
}

TEST_F(DirectoryBackendTest, SidsToNames) {
  auto b = backend(realm_);
  QORSID windows;
  QORSID::fromString("S-1-5-21-1-2-3-1104", &windows);
  const struct {
    QORSID sid;
    int rc;
    std::string name;
    QORAuthNameType type;
  } cases[] = {
      {ownSid(*realm_, false, 10001), kOk, "u1", QORAuthNameTypeUser},
      {ownSid(*realm_, true, 29003), kOk, "nest3", QORAuthNameTypeGroup},
      {windows, kOk, "win", QORAuthNameTypeUser},
      // win has an objectSid: its uidNumber gives it no second SID.
      {ownSid(*realm_, false, 10500), kNotFound, "", QORAuthNameTypeUnknown},
      {ownSid(*realm_, false, 4242), kNotFound, "", QORAuthNameTypeUnknown},
      {ownSid(*realm_, true, 10001), kNotFound, "", QORAuthNameTypeUnknown},
  };
  for (const auto& c : cases) {
    QORAuthName name;
    QORAuthNameType type = QORAuthNameTypeUnknown;
    EXPECT_EQ(c.rc, b->getAuthName(&name, &type, c.sid, nullptr)) << c.sid.toString();
    if (c.rc != kOk) continue;
    EXPECT_EQ(c.name, name.name.get());
    EXPECT_EQ(realm_->id, name.realmId);
    EXPECT_EQ(c.type, type);
  }
}

// SIDs that cannot be a directory's are answered without asking it, so that a search over every
// realm does not wait for a directory that is down; only SIDs of the realm's own domain are
// claimed (-7 with the realm id) while it cannot be reached.
TEST_F(DirectoryBackendTest, WhatGetAuthNameClaimsWhileTheDirectoryIsDown) {
  auto b = backend(realm_);
  state_->down = true;
  QORSID system, foreign;
  QORSID::fromString("S-1-22-1-1000", &system);
  QORSID::fromString("S-1-5-21-7-8-9-1000", &foreign);

  QORAuthName name;
  EXPECT_EQ(kNotFound, b->getAuthName(&name, nullptr, system, nullptr));
  for (const char* text : {"S-1-5-18", "S-1-5-32-544", "S-1-5-21-7-8-9"}) {
    QORSID wellKnown;
    QORSID::fromString(text, &wellKnown);
    EXPECT_EQ(kNotFound, b->getAuthName(&name, nullptr, wellKnown, nullptr)) << text;
  }
  EXPECT_TRUE(state_->requests.empty());
  EXPECT_EQ(kNotFound, b->getAuthName(&name, nullptr, foreign, nullptr));
  EXPECT_FALSE(name.realmId.isValid());

  EXPECT_EQ(kNotImplemented,
            b->getAuthName(&name, nullptr, ownSid(*realm_, false, 10001), nullptr));
  EXPECT_EQ(realm_->id, name.realmId);
  EXPECT_THAT(getErrorMessage(), HasSubstr("Directory realm 'Corp' cannot reach its directory"));
}

// Entries that store a SID of the agent, the machine, a built-in group or another domain are
// no principals of the realm: not found by name or SID, no login, no token, left out of listings
// with a log line, and never a group in anyone's token.
TEST_F(DirectoryBackendTest, StoredSidsOutsideTheRealmsDomainsAreRefusedEverywhere) {
  const struct {
    const char* sid;
    bool samba;  // stored as sambaSID, else as objectSid
  } hostile[] = {
      {"S-1-5-18", false},           {"S-1-5-32-544", true},      {"S-1-22-1-0", false},
      {"S-1-1-0", true},             {"S-1-5-21-7-8-9-500", false}, {"S-1-5-21-1-2-3-4-500", false},
      {"S-1-5-21-1-2-3", false},
  };
  std::vector<std::string> badUsers, badGroups;
  for (const auto& h : hostile) {
    const std::string n = std::to_string(badUsers.size());
    const std::string stored = h.samba ? std::string(h.sid) : binarySid(h.sid);
    const char* attribute = h.samba ? "sambaSID" : "objectSid";
    badUsers.push_back("bad" + n);
    badGroups.push_back("badgroup" + n);
    state_->entries.push_back(entry(userDn(badUsers.back()),
                                    {{"objectClass", {"inetOrgPerson", "posixAccount"}},
                                     {"uid", {badUsers.back()}},
                                     {"uidNumber", {std::to_string(11000 + badUsers.size())}},
                                     {attribute, {stored}}}));
    state_->passwords[fake_directory::lower(userDn(badUsers.back()))] = "secret";
    // u1 is a member by name, so its token would carry the group's SID.
    state_->entries.push_back(entry(groupDn(badGroups.back()),
                                    {{"objectClass", {"posixGroup"}},
                                     {"cn", {badGroups.back()}},
                                     {"gidNumber", {std::to_string(21000 + badGroups.size())}},
                                     {"memberUid", {"u1"}},
                                     {attribute, {stored}}}));
  }
  std::vector<std::string> logged;
  const Logger::Sink previous = Logger::setSink([&](const std::string& l) { logged.push_back(l); });
  auto b = backend(realm_);

  for (size_t k = 0; k < badUsers.size(); ++k) {
    const std::string& user = badUsers[k];
    QORSID sid;
    QORSID::fromString(hostile[k].sid, &sid);
    QORToken token;
    QORAuthName name;
    QORPrincipalSet one;
    const int checks = state_->passwordChecks;
    EXPECT_EQ(kAuthFailed, b->authenticate(&token, QORAuthName(user, ""), "secret")) << user;
    EXPECT_EQ(checks, state_->passwordChecks) << "no bind as a refused entry";
    EXPECT_EQ(kNotFound, b->getSID(&sid, QORAuthName(user, ""))) << user;
    EXPECT_EQ(kNotFound, b->getSID(&sid, QORAuthName(badGroups[k], ""))) << user;
    EXPECT_EQ(kNotFound, b->getAuthName(&name, nullptr, sid, nullptr)) << hostile[k].sid;
    EXPECT_EQ(kNotFound, b->createToken(&token, sid)) << hostile[k].sid;
    // Nor is the entry reached through its POSIX id.
    EXPECT_EQ(kNotFound, b->createToken(&token, ownSid(*realm_, false, 11001 + k))) << user;
    EXPECT_EQ(kNotFound,
              b->getAuthName(&name, nullptr, ownSid(*realm_, true, 21001 + k), nullptr))
        << user;
    EXPECT_EQ(kNotFound, b->getUser(&one, nullptr, QORAuthName(user, ""))) << user;
    EXPECT_EQ(kNotFound, b->getGroup(&one, nullptr, QORAuthName(badGroups[k], ""))) << user;
  }

  logged.clear();
  QORPrincipalSet users, groups, matched;
  ASSERT_EQ(kOk, b->getUser(&users, "", "", realm_->id, nullptr)) << getErrorMessage();
  ASSERT_EQ(kOk, b->getGroup(&groups, "", "", realm_->id, nullptr)) << getErrorMessage();
  ASSERT_EQ(kOk, b->getUser(&matched, "name", "bad*", realm_->id, nullptr)) << getErrorMessage();
  Logger::setSink(previous);
  EXPECT_EQ(static_cast<size_t>(kUsers + 3), users.size());
  EXPECT_EQ(6u, groups.size());
  EXPECT_TRUE(matched.empty());
  const std::set<std::string> u1 = {"staff", "nest3", "nest2", "nest1"};
  EXPECT_EQ(u1, names(find(users, "u1")->memberOf));
  // One line per refused entry and listing, naming the entry and its SID.
  EXPECT_EQ(3 * badUsers.size(), logged.size());
  for (size_t k = 0; k < badUsers.size(); ++k) {
    const std::string line = "the entry " + userDn(badUsers[k]) + " is refused: its SID " +
                             hostile[k].sid + " lies outside the realm's domains";
    EXPECT_THAT(logged, Contains(HasSubstr(line)));
    EXPECT_THAT(logged, Contains(HasSubstr("the entry " + groupDn(badGroups[k]))));
  }

  QORToken token;
  ASSERT_EQ(kOk, b->authenticate(&token, QORAuthName("u1", ""), "secret-u1")) << getErrorMessage();
  EXPECT_EQ((std::set<QORSID>{ownSid(*realm_, true, 20000), ownSid(*realm_, true, 29003),
                              ownSid(*realm_, true, 29002), ownSid(*realm_, true, 29001)}),
            token.groupSids);
  ASSERT_EQ(kOk, b->createToken(&token, ownSid(*realm_, false, 10001))) << getErrorMessage();
  EXPECT_EQ(4u, token.groupSids.size());
}

// The directory's domain comes from the naming context's objectSid, or from x-domain-sid where
// the context holds none; without either, only the realm's own domain is left.
TEST_F(DirectoryBackendTest, TheDirectorysDomainIsTheNamingContextsOrTheConfiguredOne) {
  QORSID windows;
  QORSID::fromString("S-1-5-21-1-2-3-1104", &windows);
  state_->entries.front().attributes.erase("objectsid");
  const struct {
    std::string extension;
    int rc;
  } cases[] = {
      {"", kNotFound},
      {"????x-domain-sid=S-1-5-21-1-2-3", kOk},
      {"????x-domain-sid=S-1-5-21-7-8-9", kNotFound},
  };
  for (const auto& c : cases) {
    auto realm = makeRealm("Corp", kReader, "reader-secret");
    realm->directory += c.extension;
    auto b = backend(realm);
    QORSID sid;
    QORAuthName name;
    EXPECT_EQ(c.rc, b->getSID(&sid, QORAuthName("win", ""))) << c.extension;
    EXPECT_EQ(c.rc, b->getAuthName(&name, nullptr, windows, nullptr)) << c.extension;
  }
  // A naming context whose objectSid is no domain's names none.
  state_->entries.front().attributes["objectsid"] = {binarySid("S-1-5-21-1-2-3-4")};
  QORSID sid;
  EXPECT_EQ(kNotFound, backend(realm_)->getSID(&sid, QORAuthName("win", "")));
}

// A second value of the naming attribute finds the entry on the server, but is not its name:
// only the RDN's value (or the first value, where the RDN is of another attribute) is.
TEST_F(DirectoryBackendTest, ASecondNameValueAnswersForNobody) {
  for (DirectoryEntry& e : state_->entries) {
    if (e.dn == userDn("u10")) e.attributes["uid"] = {"u10", "alias10"};
    if (e.dn == userDn("u11")) e.attributes["uid"] = {"alias11", "u11"};
  }
  state_->passwords[fake_directory::lower(userDn("u10"))] = "secret-u10";
  auto b = backend(realm_);
  QORSID sid;
  QORToken token;
  QORPrincipalSet found;
  for (const std::string alias : {"alias10", "ALIAS10", "alias11"}) {
    const int checks = state_->passwordChecks;
    EXPECT_EQ(kNotFound, b->getSID(&sid, QORAuthName(alias, ""))) << alias;
    EXPECT_EQ(kNotFound, b->getUser(&found, nullptr, QORAuthName(alias, ""))) << alias;
    EXPECT_EQ(kAuthFailed, b->authenticate(&token, QORAuthName(alias, ""), "secret-u10"));
    EXPECT_EQ(checks, state_->passwordChecks) << alias;
  }
  for (const std::string name : {"u10", "U11"}) {
    EXPECT_EQ(kOk, b->getSID(&sid, QORAuthName(name, ""))) << name;
    found.clear();
    ASSERT_EQ(kOk, b->getUser(&found, nullptr, QORAuthName(name, ""))) << name;
    EXPECT_EQ(fake_directory::lower(name), (*found.begin())->name.name.get());
  }
  EXPECT_EQ(kOk, b->authenticate(&token, QORAuthName("u10", ""), "secret-u10"));
  QORAuthName name;
  ASSERT_EQ(kOk, b->getAuthName(&name, nullptr, ownSid(*realm_, false, 10011), nullptr));
  EXPECT_EQ("u11", name.name.get());
  // A pattern matches any value, and what it finds goes by its own name.
  found.clear();
  ASSERT_EQ(kOk, b->getUser(&found, "name", "alias*", realm_->id, nullptr));
  std::set<std::string> listed;
  for (const auto& p : found) listed.insert(p->name.name.get());
  EXPECT_EQ((std::set<std::string>{"u10", "u11"}), listed);
}

TEST(PrincipalNames, CaseIgnoreMatchFoldsAsciiAndInsignificantSpaces) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"jdoe", "JDoe", true},       {" jdoe  ", "jdoe", true},   {"j  doe", "j doe", true},
      {"jdoe", "jdoe2", false},     {"j doe", "jdoe", false},    {"jürgen", "jürgen", true},
      {"JÜRGEN", "jürgen", false},  {"jdoe\t", "jdoe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.same, sameName(c.a, c.b)) << c.a << " / " << c.b;

  const struct {
    const char* dn;
    std::vector<std::string> values;
    const char* name;
  } entries[] = {
      {"uid=jd,ou=people,dc=x", {"jdoe", "jd"}, "jd"},
      {"UID=JD,ou=people,dc=x", {"jdoe", "jd"}, "jd"},
      {"uid=J\\2cD,ou=people,dc=x", {"jdoe", "j,d"}, "j,d"},
      {"cn=John Doe,cn=Users,dc=x", {"jdoe", "jd"}, "jdoe"},  // RDN of another attribute
      {"uid=other,ou=people,dc=x", {"jdoe"}, ""},              // the RDN names no value held
      {"uid=jd,ou=people,dc=x", {}, ""},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(e.name, namingValueOf(entry(e.dn, {{"uid", e.values}}), "uid")) << e.dn;
  }
}

TEST_F(DirectoryBackendTest, AuthenticationBindsAsTheUserAndTellsFailuresApart) {
  auto b = backend(realm_);
  QORToken token;
  EXPECT_EQ(kOk, b->authenticate(&token, QORAuthName("u1", ""), "secret-u1")) << getErrorMessage();
  EXPECT_EQ(ownSid(*realm_, false, 10001), token.userSid);
  EXPECT_EQ("u1", token.name.name.get());
  EXPECT_EQ(realm_->id, token.name.realmId);
  const std::set<QORSID> groups = {ownSid(*realm_, true, 20000), ownSid(*realm_, true, 29003),
                                   ownSid(*realm_, true, 29002), ownSid(*realm_, true, 29001)};
  EXPECT_EQ(groups, token.groupSids);

  EXPECT_EQ(kAuthFailed, b->authenticate(&token, QORAuthName("u1", ""), "wrong"));
  const std::string wrong = getErrorMessage();
  EXPECT_THAT(
      wrong,
      HasSubstr("Authentication of u1 in directory realm 'Corp' failed: invalid credentials"));
  EXPECT_EQ(kAuthFailed, b->authenticate(&token, QORAuthName("nobody", ""), "secret"));
  EXPECT_EQ("Authentication of nobody in directory realm 'Corp' failed: invalid credentials",
            getErrorMessage());

  const int checks = state_->passwordChecks;
  EXPECT_EQ(kAuthFailed, b->authenticate(&token, QORAuthName("u1", ""), ""));
  EXPECT_THAT(getErrorMessage(), HasSubstr("an empty password is refused"));
  EXPECT_EQ(checks, state_->passwordChecks);

  state_->down = true;
  EXPECT_EQ(kNotImplemented, b->authenticate(&token, QORAuthName("u1", ""), "secret-u1"));
  EXPECT_THAT(getErrorMessage(), HasSubstr("cannot reach its directory"));
}

// An entry that the service's cache knows is bound as, and nothing else is asked when the
// directory takes the password; a refused bind stands only when the name still finds that
// entry, and a login of an entry gone or moved goes on as a full one, reported stale.
TEST_F(DirectoryBackendTest, AKnownEntryAsksOnlyForTheBindAndIsLookedUpAgainWhenRefused) {
  QORToken kept;
  kept.userSid = ownSid(*realm_, false, 10001);
  kept.groupSids = {ownSid(*realm_, true, 27777)};  // only the kept token has it
  kept.name = QORAuthName("u1", "");
  kept.name.realmId = realm_->id;
  const struct {
    const char* what;
    const char* name;
    std::string knownDn;
    const char* password;
    bool down;
    int rc;
    bool keptToken;  // the answer is the kept token, not one built from the directory
    bool searched;
    int binds;
    bool stale;
    std::string boundDn;  // reported for a login that found its own entry
  } cases[] = {
      {"right password", "U1", userDn("u1"), "secret-u1", false, kOk, true, false, 1, false, ""},
      {"wrong password", "u1", userDn("u1"), "wrong", false, kAuthFailed, false, true, 1, false,
       ""},
      {"the entry moved", "u1", userDn("u1-before"), "secret-u1", false, kOk, false, true, 2,
       true, userDn("u1")},
      {"the entry is gone", "nobody", userDn("nobody"), "secret", false, kAuthFailed, false, true,
       1, true, ""},
      {"the directory is down", "u1", userDn("u1"), "secret-u1", true, kNotImplemented, false,
       false, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->down = c.down;
    auto b = backend(realm_);
    state_->requests.clear();
    const int checks = state_->passwordChecks;
    QORKnownLogin known{realm_->id, c.name, c.knownDn, kept};
    QORKnownLoginScope scope({known});
    QORToken token;
    EXPECT_EQ(c.rc, b->authenticate(&token, QORAuthName(c.name, ""), c.password))
        << getErrorMessage();
    EXPECT_EQ(c.keptToken, token == kept);
    if (c.rc == kOk && !c.keptToken) {
      EXPECT_EQ(kept.userSid, token.userSid);
    }
    EXPECT_EQ(c.searched, !state_->requests.empty());
    EXPECT_EQ(c.binds, state_->passwordChecks - checks);
    const std::vector<QORKnownLoginReport>& reports = scope.reports();
    const bool reported = !reports.empty();
    EXPECT_EQ(c.stale, reported && reports.front().stale);
    EXPECT_EQ(c.rc == kOk && c.keptToken, reported && reports.front().boundKnown);
    EXPECT_EQ(c.boundDn, reported ? reports.front().boundDn : std::string());
  }
}

TEST_F(DirectoryBackendTest, TokensFollowNestingAndEndInLoops) {
  auto b = backend(realm_);
  QORToken token;
  ASSERT_EQ(kOk, b->createToken(&token, ownSid(*realm_, false, 10002))) << getErrorMessage();
  EXPECT_EQ((std::set<QORSID>{ownSid(*realm_, true, 20000), ownSid(*realm_, true, 29101),
                              ownSid(*realm_, true, 29102)}),
            token.groupSids);
  EXPECT_EQ(kAuthFailed, b->createToken(&token, ownSid(*realm_, true, 29101)));
  EXPECT_EQ(kNotFound, b->createToken(&token, ownSid(*realm_, false, 4242)));
}

// What the searches of one principal send: one per level of nesting (the groups that name the
// principal, those that name them, ... until a level finds no new group), the member attributes
// of the realm's schema only, and no member values of the groups reached, which can be many and
// which the walk upwards does not need. The detected profile reads RFC 2307 and 2307bis at once,
// so it asks uniqueMember too, but only of groupOfUniqueNames entries: a directory without them
// answers that part from its objectClass index instead of reading every group.
TEST_F(DirectoryBackendTest, UpwardSearchesAreOnePerLevelAndAskOnlyWhatTheSchemaUses) {
  auto bis = makeRealm("Bis", kReader, "reader-secret");
  bis->directory += "????x-schema=rfc2307bis";
  for (const auto& realm : {realm_, bis}) {
    auto b = backend(realm);
    auto upward = [&] {
      std::vector<SearchRequest> searches;
      for (const SearchRequest& r : state_->requests) {
        if (r.filter.find("(member=") != std::string::npos) searches.push_back(r);
      }
      state_->requests.clear();
      return searches;
    };
    QORPrincipalSet one;
    ASSERT_EQ(kOk, b->getUser(&one, nullptr, QORAuthName("u1", ""))) << getErrorMessage();
    const std::vector<SearchRequest> lookup = upward();
    QORToken token;
    ASSERT_EQ(kOk, b->createToken(&token, ownSid(*realm, false, 10001))) << getErrorMessage();
    const std::vector<SearchRequest> tokenSearches = upward();
    for (const std::vector<SearchRequest>* searches : {&lookup, &tokenSearches}) {
      // staff (u1's primary group) and nest3; nest2; nest1; nothing above nest1.
      EXPECT_EQ(4u, searches->size()) << realm->name;
      for (const SearchRequest& r : *searches) {
        const std::string filter = fake_directory::lower(r.filter);
        size_t asked = 0, guarded = 0;
        for (size_t at = filter.find("uniquemember="); at != std::string::npos;
             at = filter.find("uniquemember=", at + 1)) {
          ++asked;
        }
        const std::string guard = "(&(objectclass=groupofuniquenames)(uniquemember=";
        for (size_t at = filter.find(guard); at != std::string::npos;
             at = filter.find(guard, at + 1)) {
          ++guarded;
        }
        EXPECT_EQ(realm == bis ? 0u : guarded, asked) << realm->name << ": " << r.filter;
        for (const std::string& a : r.attributes) {
          EXPECT_THAT(fake_directory::lower(a),
                      Not(AnyOf("member", "uniquemember", "memberuid")))
              << realm->name << ": " << r.filter;
        }
      }
    }
  }
}

// groupOfUniqueNames groups still count where a directory holds them, nested ones included.
TEST_F(DirectoryBackendTest, GroupsOfUniqueNamesCountWhereTheDirectoryHoldsThem) {
  state_->entries.push_back(entry(groupDn("auditors"),
                                  {{"objectClass", {"groupOfUniqueNames", "posixGroup"}},
                                   {"cn", {"auditors"}},
                                   {"gidNumber", {"29200"}},
                                   {"uniqueMember", {userDn("u1")}}}));
  state_->entries.push_back(entry(groupDn("reviewers"),
                                  {{"objectClass", {"groupOfUniqueNames", "posixGroup"}},
                                   {"cn", {"reviewers"}},
                                   {"gidNumber", {"29201"}},
                                   {"uniqueMember", {groupDn("auditors")}}}));
  auto b = backend(realm_);
  QORPrincipalSet one, all;
  ASSERT_EQ(kOk, b->getUser(&one, nullptr, QORAuthName("u1", ""))) << getErrorMessage();
  ASSERT_EQ(kOk, b->getUser(&all, "", "", realm_->id, nullptr)) << getErrorMessage();
  const std::set<std::string> expected = {"staff", "nest3", "nest2", "nest1", "auditors",
                                          "reviewers"};
  EXPECT_EQ(expected, names(find(one, "u1")->memberOf));
  EXPECT_EQ(expected, names(find(all, "u1")->memberOf));
  QORToken token;
  ASSERT_EQ(kOk, b->createToken(&token, ownSid(*realm_, false, 10001))) << getErrorMessage();
  EXPECT_EQ(1u, token.groupSids.count(ownSid(*realm_, true, 29201)));
}

// A server that makes up new groups for every search: nesting that never ends (20 groups a
// search, so that each level names as many groups as the one before).
class EndlessGroups : public fake_directory::FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  DirectoryResult search(const SearchRequest& request, SearchPage* page) override {
    if (request.filter.find("(member=") == std::string::npos) {
      return FakeConnection::search(request, page);
    }
    page->entries.clear();
    page->cookie.clear();
    for (int i = 0; i < 20; ++i) {
      const std::string name = "made" + std::to_string(made_++);
      page->entries.push_back(
          entry(groupDn(name), {{"objectClass", {"groupOfNames"}}, {"cn", {name}}}));
    }
    return DirectoryResult::success();
  }

 private:
  int made_ = 0;
};

TEST_F(DirectoryBackendTest, NestingThatNeverEndsIsAClearErrorNotAPartialAnswer) {
  auto state = state_;
  auto b = boost::make_shared<QORAuthMDirectoryLocal>(manager_, [state](const auto&) {
    return std::make_unique<EndlessGroups>(state);
  });
  ASSERT_EQ(kOk, b->init(realm_, nullptr)) << getErrorMessage();
  QORToken token;
  EXPECT_EQ(kFailed, b->createToken(&token, ownSid(*realm_, false, 10001)));
  EXPECT_THAT(getErrorMessage(),
              HasSubstr("Directory realm 'Corp': the groups of uid=u1,ou=people,dc=example,dc=test "
                        "reach past 100000 groups"));
  QORPrincipalSet one;
  EXPECT_EQ(kFailed, b->getUser(&one, nullptr, QORAuthName("u1", "")));
  EXPECT_TRUE(one.empty());
}

TEST_F(DirectoryBackendTest, ListingsComputeMembershipsInBothDirections) {
  auto b = backend(realm_);
  QORPrincipalSet users, groups, one;
  ASSERT_EQ(kOk, b->getUser(&users, "", "", realm_->id, nullptr)) << getErrorMessage();
  ASSERT_EQ(kOk, b->getGroup(&groups, "", "", realm_->id, nullptr)) << getErrorMessage();
  ASSERT_EQ(kOk, b->getUser(&one, nullptr, QORAuthName("u1", ""))) << getErrorMessage();
  EXPECT_EQ(static_cast<size_t>(kUsers + 3), users.size());
  EXPECT_EQ(6u, groups.size());

  const std::set<std::string> u1 = {"staff", "nest3", "nest2", "nest1"};
  EXPECT_EQ(u1, names(find(users, "u1")->memberOf));
  EXPECT_EQ(u1, names(find(one, "u1")->memberOf));  // searched on its own: the same answer
  EXPECT_EQ((std::set<std::string>{"staff", "loop1", "loop2"}), names(find(users, "u2")->memberOf));

  EXPECT_EQ((std::set<std::string>{"nest2"}), names(find(groups, "nest1")->memberGroups));
  EXPECT_EQ((std::set<std::string>{"u1"}), names(find(groups, "nest3")->memberUsers));
  EXPECT_EQ((std::set<std::string>{"nest2", "nest1"}), names(find(groups, "nest3")->memberOf));
  EXPECT_EQ((std::set<std::string>{"loop2"}), names(find(groups, "loop1")->memberOf));
  EXPECT_EQ((std::set<std::string>{"u3"}), names(find(groups, "staff")->memberUsers));
  for (const auto& p : users) EXPECT_EQ(realm_->id, p->name.realmId);

  // Memberships come from the group entries: no listing asks the server for memberOf.
  for (const SearchRequest& r : state_->requests) {
    EXPECT_FALSE(r.allAttributes) << r.filter;
    for (const std::string& a : r.attributes)
      EXPECT_NE("memberof", fake_directory::lower(a)) << r.filter;
  }
}

// A group is a member of another by DN only, and its own members are in its entry: a group
// listing reads every group once, its own search, with an index of the groups that name
// members by DN (member and uniqueMember alike) and of the groups among the DNs they name.
// Where those are many, it reads the index of every group instead.
TEST_F(DirectoryBackendTest, AGroupListingReadsEveryGroupOnceWhereFewNameMembersByDn) {
  const std::string allGroups = SchemaMap::of(SchemaProfile::kRfc2307AndBis).groupFilter();
  const struct {
    const char* memberAttribute;  // of the nesting added; null: none
    const char* groupClass;
    size_t others;  // member DNs of reviewers besides auditors and staff
    size_t groupReads;
  } cases[] = {
      {nullptr, nullptr, 0, 1},
      {"uniqueMember", "groupOfUniqueNames", 0, 1},
      {"member", "groupOfNames", 0, 1},
      {"member", "groupOfNames", 70, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.memberAttribute ? c.memberAttribute : "no member DNs") + " " +
                 std::to_string(c.others));
    state_ = testDirectory();
    auto& entries = state_->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const DirectoryEntry& e) { return e.has("member"); }),
                  entries.end());
    if (c.memberAttribute != nullptr) {
      std::vector<std::string> members = {groupDn("auditors"), groupDn("staff")};
      for (size_t i = 0; i < c.others; ++i) members.push_back("cn=gone" + std::to_string(i));
      state_->entries.push_back(entry(groupDn("auditors"), {{"objectClass", {c.groupClass}},
                                                            {"cn", {"auditors"}},
                                                            {c.memberAttribute, {userDn("u1")}}}));
      state_->entries.push_back(entry(groupDn("reviewers"), {{"objectClass", {c.groupClass}},
                                                             {"cn", {"reviewers"}},
                                                             {c.memberAttribute, members}}));
    }
    auto b = backend(realm_);
    QORPrincipalSet groups;
    ASSERT_EQ(kOk, b->getGroup(&groups, "", "", realm_->id, nullptr)) << getErrorMessage();
    size_t reads = 0;
    for (const SearchRequest& r : state_->requests) {
      reads += r.filter == allGroups && r.scope == SearchScope::kSubtree ? 1 : 0;
    }
    EXPECT_EQ(c.groupReads, reads);
    EXPECT_EQ((std::set<std::string>{"u3"}), names(find(groups, "staff")->memberUsers));
    if (c.memberAttribute == nullptr) {
      EXPECT_TRUE(find(groups, "staff")->memberOf.empty());
      continue;
    }
    EXPECT_EQ((std::set<std::string>{"reviewers"}), names(find(groups, "staff")->memberOf));
    EXPECT_EQ((std::set<std::string>{"reviewers"}), names(find(groups, "auditors")->memberOf));
    EXPECT_EQ((std::set<std::string>{"u1"}), names(find(groups, "auditors")->memberUsers));
    EXPECT_EQ((std::set<std::string>{"auditors", "staff"}),
              names(find(groups, "reviewers")->memberGroups));
  }
}

// The DNs that the groups name are looked up to tell groups among them; a member value that is
// no DN at all names nobody and leaves the rest of the listing as it is.
TEST_F(DirectoryBackendTest, AMemberValueThatIsNoDnNamesNobodyInAGroupListing) {
  state_->invalidBases = {"not a DN"};
  for (DirectoryEntry& e : state_->entries) {
    if (e.dn == groupDn("nest3")) e.attributes["member"].push_back("not a DN");
  }
  auto b = backend(realm_);
  QORPrincipalSet groups;
  ASSERT_EQ(kOk, b->getGroup(&groups, "", "", realm_->id, nullptr)) << getErrorMessage();
  EXPECT_EQ((std::set<std::string>{"u1"}), names(find(groups, "nest3")->memberUsers));
  EXPECT_EQ((std::set<std::string>{"nest2", "nest1"}), names(find(groups, "nest3")->memberOf));
}

// A group that came to name a member by DN after the index was read may name groups it does
// not know: the listing ends with an error rather than a wrong answer.
TEST_F(DirectoryBackendTest, AGroupThatComesToNameAMemberByDnDuringTheListingEndsIt) {
  auto& entries = state_->entries;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const DirectoryEntry& e) { return e.has("member"); }),
                entries.end());
  bool indexRead = false;
  state_->onSearch = [&](const SearchRequest& r) {
    if (r.sizeLimit > 0) {
      indexRead = true;
      return;
    }
    if (!indexRead) return;
    for (DirectoryEntry& e : state_->entries) {
      if (e.dn == groupDn("staff")) e.attributes["member"] = {groupDn("nobody")};
    }
  };
  auto b = backend(realm_);
  QORPrincipalSet groups;
  EXPECT_EQ(kFailed, b->getGroup(&groups, "", "", realm_->id, nullptr));
  EXPECT_TRUE(indexRead);
  EXPECT_THAT(getErrorMessage(),
              HasSubstr("the group " + groupDn("staff") +
                        " came to name members by DN while the groups were listed; list them "
                        "again"));
}

std::string nameText(const QORMessageNode* name) {
  const QORMessageNode* text = name != nullptr ? name->child(qor_tag::kNameText) : nullptr;
  return text != nullptr ? std::string(text->value()) : std::string();
}

// Notes, at its first batch, how many pages the directory had been asked for by then, and
// the memberOf names of the principal `watched` as its batch carries them.
class PageCountingSink : public QORPrincipalSink {
 public:
  PageCountingSink(const fake_directory::State& state, std::string watched)
      : state_(state), watched_(std::move(watched)) {}
  int take(const QORMessage& batch) override {
    if (batches++ == 0) pagesAtFirstBatch = state_.requests.size();
    for (const QORMessageNode* p = batch.root().firstChild(); p; p = p->nextSibling()) {
      ++principals;
      if (nameText(p->child(qor_tag::kPrincipalName)) != watched_) continue;
      const QORMessageNode* list = p->child(qor_tag::kPrincipalMemberOf);
      for (const QORMessageNode* m = list ? list->firstChild() : nullptr; m; m = m->nextSibling())
        watchedMemberOf.insert(nameText(m));
    }
    return batches == refuseAt ? kFailed : kOk;
  }
  int refuseAt = 0;  // the batch (from 1) refused, as when the reader has gone
  const fake_directory::State& state_;
  std::string watched_;
  int batches = 0;
  size_t principals = 0;
  size_t pagesAtFirstBatch = 0;
  std::set<std::string> watchedMemberOf;
};

// Each principal goes on as its entry arrives: the first batch is out while later pages of
// the listing are still to be read, and the memberships of a principal on the last page are
// those of the index read before.
TEST_F(DirectoryBackendTest, AListingsFirstBatchGoesOutBeforeItsLastPageIsRead) {
  constexpr int kBulk = 1200;  // more than two pages of 500
  for (bool groups : {false, true}) {
    SCOPED_TRACE(groups ? "groups" : "users");
    state_ = testDirectory();
    for (int i = 0; i < kBulk; ++i) {
      const std::string n = "bulk" + std::to_string(i);
      state_->entries.push_back(
          groups ? entry(groupDn(n), {{"objectClass", {"groupOfNames", "posixGroup"}},
                                      {"cn", {n}},
                                      {"gidNumber", {std::to_string(40000 + i)}}})
                 : entry(userDn(n), {{"objectClass", {"inetOrgPerson", "posixAccount"}},
                                     {"uid", {n}},
                                     {"uidNumber", {std::to_string(40000 + i)}}}));
    }
    const std::string last = "bulk" + std::to_string(kBulk - 1);
    state_->entries.push_back(entry(groupDn("holder"),
                                    {{"objectClass", {"groupOfNames", "posixGroup"}},
                                     {"cn", {"holder"}},
                                     {"gidNumber", {"39999"}},
                                     {"member", {groups ? groupDn(last) : userDn(last)}}}));
    auto b = backend(realm_);
    PageCountingSink sink(*state_, last);
    QORPrincipalSinkScope scope(&sink);
    QORPrincipalSet out;
    QORPrincipalListing listing(&out, groups ? qor_tag::kGroupAnswer : qor_tag::kUserAnswer);
    const int code = groups ? b->getGroup(&out, "", "", realm_->id, nullptr)
                            : b->getUser(&out, "", "", realm_->id, nullptr);
    ASSERT_EQ(kOk, listing.finish(code)) << getErrorMessage();
    EXPECT_TRUE(out.empty()) << "the reply keeps none of a listing that went out in batches";
    EXPECT_GE(sink.principals, static_cast<size_t>(kBulk));
    EXPECT_LT(sink.pagesAtFirstBatch, state_->requests.size());
    EXPECT_EQ(std::set<std::string>{"holder"}, sink.watchedMemberOf);
  }
}

// A reader that has gone stops the listing: no page is asked for after the batch it refused.
TEST_F(DirectoryBackendTest, AListingWhoseBatchIsRefusedReadsNoFurtherPage) {
  for (int i = 0; i < 1200; ++i) {
    const std::string n = "bulk" + std::to_string(i);
    state_->entries.push_back(entry(userDn(n), {{"objectClass", {"inetOrgPerson", "posixAccount"}},
                                                {"uid", {n}},
                                                {"uidNumber", {std::to_string(40000 + i)}}}));
  }
  auto b = backend(realm_);
  PageCountingSink sink(*state_, "");
  sink.refuseAt = 1;
  QORPrincipalSinkScope scope(&sink);
  QORPrincipalSet out;
  QORPrincipalListing listing(&out, qor_tag::kUserAnswer);
  EXPECT_EQ(kFailed, listing.finish(b->getUser(&out, "", "", realm_->id, nullptr)));
  EXPECT_EQ(1, sink.batches);
  EXPECT_EQ(sink.pagesAtFirstBatch, state_->requests.size());
}

TEST_F(DirectoryBackendTest, PatternsMatchAsTheShellDoes) {
  auto b = backend(realm_);
  const struct {
    std::string attribute;
    std::string pattern;
    std::set<std::string> users;
  } cases[] = {
      {"name", "u1?", {"u10", "u11"}},
      {"name", "U[01]", {"u0", "u1"}},
      {"name", "*)(uid=*", {"*)(uid=*"}},
      {"name", "\\*)(uid=\\*", {"*)(uid=*"}},
      {"description", "*backup*", {"u5"}},
      {"mail", "u4@*", {"u4"}},
      {"name", "", {}},
  };
  for (const auto& c : cases) {
    QORPrincipalSet found;
    ASSERT_EQ(kOk, b->getUser(&found, c.attribute, c.pattern, realm_->id, nullptr)) << c.pattern;
    std::set<std::string> got;
    for (const auto& p : found) got.insert(p->name.name.get());
    EXPECT_EQ(c.users, got) << c.attribute << "=" << c.pattern;
  }
  QORPrincipalSet none;
  EXPECT_EQ(kFailed, b->getUser(&none, "uid)(x", "*", realm_->id, nullptr));
  EXPECT_EQ(kFailed, b->getUser(&none, "userPassword", "*", realm_->id, nullptr));
  EXPECT_EQ(kNotFound, b->getUser(&none, nullptr, QORAuthName("nobody", "")));
  EXPECT_EQ("Cannot find principal nobody.", getErrorMessage());
}

TEST_F(DirectoryBackendTest, AttributesAreSelectableByName) {
  auto b = backend(realm_);
  auto attributes = [](const QORSecurityPrincipal& p) {
    std::map<std::string, std::vector<std::string>> result;
    for (const auto& a : p.attributes) {
      result[a->getName()].assign(a->get().begin(), a->get().end());
    }
    return result;
  };
  QORPrincipalSet all, named;
  const QORAttributeList everything;
  ASSERT_EQ(kOk, b->getUser(&all, &everything, QORAuthName("u4", "")));
  const auto a = attributes(**all.begin());
  EXPECT_EQ(std::vector<std::string>{ownSid(*realm_, false, 10004).toBinary()}, a.at("objectSid"));
  EXPECT_EQ(std::vector<std::string>{"u4"}, a.at("name"));
  EXPECT_EQ(std::vector<std::string>{"user"}, a.at("objectClass"));
  EXPECT_EQ(std::vector<std::string>{"User u4"}, a.at("cn"));
  EXPECT_EQ(std::vector<std::string>{"10004"}, a.at("uidNumber"));
  EXPECT_EQ(0u, a.count("userPassword"));

  const QORAttributeList some = {"MAIL", "objectsid", "userPassword"};
  ASSERT_EQ(kOk, b->getUser(&named, &some, QORAuthName("u4", "")));
  const auto n = attributes(**named.begin());
  EXPECT_EQ((std::set<std::string>{"mail", "objectSid"}),
            (std::set<std::string>{n.begin()->first, std::next(n.begin())->first}));
  EXPECT_EQ(2u, n.size());
}

TEST_F(DirectoryBackendTest, ASizeLimitIsAnErrorNotAShortListing) {
  auto b = backend(realm_);
  state_->sizeLimit = 5;
  QORPrincipalSet users;
  EXPECT_EQ(kFailed, b->getUser(&users, "", "", realm_->id, nullptr));
  EXPECT_THAT(getErrorMessage(), HasSubstr("size limit cut the listing short"));
  EXPECT_TRUE(users.empty());

  state_->pagedUnlimited = true;  // the server lets paged searches past its limit
  EXPECT_EQ(kOk, b->getUser(&users, "", "", realm_->id, nullptr)) << getErrorMessage();
  EXPECT_EQ(static_cast<size_t>(kUsers + 3), users.size());
}

}  // namespace
