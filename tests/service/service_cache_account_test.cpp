// The directory cache of the service, through a real qorauthd over a private slapd: answers
// kept and answered while the directory is stopped or frozen (with the reply's cache field),
// back online once it answers again, changes through the engine seen at once, offline logins
// and what replaces or removes their verifiers, the days they are allowed for on a clock the
// test moves, a realm whose servers are all marked down answered without asking them, a
// restart of the service, the files' modes and a damaged cache file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/service/service_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int64_t kDay = 86400;
const std::string kUser = qor_test::LdifGenerator::userName(1);

// A frozen directory server on a given port of 127.0.0.1: it takes every connection and
// answers nothing, and counts the connections it took, so that a test sees who asked it.
class FrozenServer {
 public:
  explicit FrozenServer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 64) == 0;
  }
  ~FrozenServer() {
    for (int fd : taken_) ::close(fd);
    ::close(fd_);
  }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  bool listening() const { return listening_; }
  // The connections made to it so far (kept open, unanswered).
  size_t connections() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) taken_.push_back(fd);
    return taken_.size();
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::vector<int> taken_;
};

class ServiceCache : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const char* fixtures = std::getenv("QOR_FIXTURES");
    ASSERT_NE(fixtures, nullptr);
    setenv("NSS_WRAPPER_HOSTS", (std::string(fixtures) + "/hosts").c_str(), 1);
    qor_test::LdifOptions data;
    data.users = 5;
    data.groups = 1;
    data.writerAccount = true;
    ldif_ = std::make_unique<qor_test::LdifGenerator>(data);
    qor_test::SlapdOptions options;
    options.ldif = ldif_->ldif();
    options.writer = true;
    slapd_ = std::make_unique<qor_test::SlapdServer>(options);
    slapd_->start();
    moveClock(0);
    start();
    const HttpResponse added = call(
        "POST", "/v1/realms",
        Json{{"name", "Corp"},
             {"directory", slapd_->baseUrl()},
             {"number", 0},
             {"login", slapd_->writerDn()},
             {"password", slapd_->writerPassword()}}
            .dump());
    std::smatch found;
    ASSERT_TRUE(std::regex_search(added.body, found, std::regex("[0-9a-f-]{36}"))) << added.body;
    realm_ = found.str();
  }

  // Short directory timeouts, so that a frozen server is noticed within seconds.
  void start(const std::vector<std::string>& args = {}) {
    startService(args, {"QORAUTHD_TEST_CLOCK=" + folder_ + "/clock", "QOR_LDAP_TIMEOUT=1",
                      "QOR_LDAP_NETWORK_TIMEOUT=1"});
  }
  void restartService(const std::vector<std::string>& args = {}) {
    service_.signal(SIGTERM);
    ASSERT_EQ(service_.wait(), 0);
    start(args);
  }
  void moveClock(int64_t seconds) {
    clock_ += seconds;
    std::ofstream(folder_ + "/clock") << clock_;
  }

  // The service's probe finds a server back within its period; until then the realm is
  // answered offline. Waits, boundedly, for a listing from the directory.
  void untilOnline() {
    const Clock::time_point from = Clock::now();
    for (;;) {
      const Json listing = json(get("/v1/users?realm=" + realm_));
      if (listing["result"] == 0 && !listing.contains("cache")) return;
      ASSERT_LT(Clock::now() - from, std::chrono::seconds(20)) << listing;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  Json json(const HttpResponse& r) {
    const Json parsed = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << r.body;
    return parsed;
  }
  Json sid(const std::string& name) {
    return json(get("/v1/sid?name=" + name + "&realm=" + realm_));
  }
  Json login(const std::string& name, const std::string& password) {
    return json(call("POST", "/v1/authenticate",
                     Json{{"name", name}, {"realm", realm_}, {"password", password}}.dump()));
  }
  // The directory changes the password behind the engine's back.
  void changeElsewhere(int user, const std::string& password) {
    const auto run = slapd_->runTool(
        "ldappasswd", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(), "-s", password,
                       ldif_->userDn(user)});
    ASSERT_EQ(run.status, 0) << run.describe();
  }

  // The directory changes behind the engine's back: an LDIF of changes as its root applies it.
  void modifyElsewhere(const std::string& ldif) {
    qor_test::RunOptions options;
    options.input = ldif;
    const auto run = slapd_->runTool(
        "ldapmodify", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword()}, options);
    ASSERT_EQ(run.status, 0) << run.describe();
  }
  // A new group elsewhere that holds user 1: a token made from the directory has one group more.
  void addGroupOfUser1Elsewhere(const std::string& name, int gid) {
    modifyElsewhere("dn: cn=" + name + "," + ldif_->groupsDn() +
                    "\nchangetype: add\nobjectClass: posixGroup\ncn: " + name +
                    "\ngidNumber: " + std::to_string(gid) + "\nmemberUid: " + kUser + "\n");
  }
  size_t groupsOf(const Json& login) {
    EXPECT_EQ(login["result"], 0) << login;
    return login["answer"]["token"]["groupSids"].size();
  }
  std::set<std::string> cachedKinds(const std::string& name) {
    std::set<std::string> kinds;
    const Json listed = json(get("/v1/cache?name=" + name));
    for (const Json& e : listed["answer"]["entries"]) {
      kinds.insert(e["kind"].get<std::string>());
    }
    return kinds;
  }

  std::unique_ptr<qor_test::LdifGenerator> ldif_;
  std::unique_ptr<qor_test::SlapdServer> slapd_;
  std::string realm_;
  int64_t clock_ = 0;
};

// Within the entry's lifetime a login asks the directory for the bind alone, so a group added
// elsewhere shows only once the entry is past its lifetime, as in a kept token lookup; a wrong
// password is refused and drops nothing; an entry moved elsewhere still logs in (with a token
// made anew) and one deleted elsewhere is refused, its kept entry gone.
TEST_F(ServiceCache, ALoginWhoseEntryIsKeptAsksTheDirectoryOnlyForTheBind) {
  const std::string password = ldif_->password(1);
  const size_t groups = groupsOf(login(kUser, password));
  EXPECT_EQ(cachedKinds(kUser).count("entry"), 1u);
  addGroupOfUser1Elsewhere("added1", 23001);
  EXPECT_EQ(login(kUser, "wrong")["result"], -2);
  EXPECT_EQ(groupsOf(login(kUser, password)), groups) << "the kept token, only the bind asked";
  moveClock(301);  // past the default 300 s
  EXPECT_EQ(groupsOf(login(kUser, password)), groups + 1) << "a full login past the lifetime";

  modifyElsewhere("dn: " + ldif_->userDn(1) +
                  "\nchangetype: modrdn\nnewrdn: cn=Moved One\ndeleteoldrdn: 0\n");
  addGroupOfUser1Elsewhere("added2", 23002);
  EXPECT_EQ(groupsOf(login(kUser, password)), groups + 2) << "the moved entry found again";
  EXPECT_EQ(groupsOf(login(kUser, password)), groups + 2);

  modifyElsewhere("dn: cn=Moved One," + ldif_->peopleDn() + "\nchangetype: delete\n");
  const Json gone = login(kUser, password);
  EXPECT_EQ(gone["result"], -2) << gone;
  EXPECT_EQ(cachedKinds(kUser).count("entry"), 0u);
}

TEST_F(ServiceCache, WithNoLifetimeEveryLoginAsksTheDirectoryForAll) {
  restartService({"--cache-ttl", "0"});
  const std::string password = ldif_->password(1);
  const size_t groups = groupsOf(login(kUser, password));
  addGroupOfUser1Elsewhere("added1", 23001);
  EXPECT_EQ(groupsOf(login(kUser, password)), groups + 1);
  EXPECT_EQ(cachedKinds(kUser).count("entry"), 0u);
}

// Without lifetimes no kept answer is live: every lookup asks the directory (a user added
// there after a "not found" is found at once, and none is answered by the I/O thread), and
// each answer is still kept, for the realm's offline use.
TEST_F(ServiceCache, WithNoLifetimesLookupsAskTheDirectoryAndAreKeptForOfflineUse) {
  restartService({"--cache-ttl", "0", "--cache-negative-ttl", "0"});
  const long before = answeredInline(service_.socket);
  ASSERT_GE(before, 0);
  const std::string newcomer = "newcomer";
  EXPECT_EQ(sid(newcomer)["result"], -5);
  modifyElsewhere("dn: uid=" + newcomer + "," + ldif_->peopleDn() +
                  "\nchangetype: add\nobjectClass: inetOrgPerson\nobjectClass: posixAccount"
                  "\nuid: " + newcomer + "\ncn: " + newcomer + "\nsn: " + newcomer +
                  "\nuidNumber: 23500\ngidNumber: 23500\nhomeDirectory: /home/" + newcomer +
                  "\n");
  const Json found = sid(newcomer);
  ASSERT_EQ(found["result"], 0) << found;
  EXPECT_EQ(sid(newcomer), found);
  EXPECT_EQ(answeredInline(service_.socket), before);
  EXPECT_EQ(cachedKinds(newcomer).count("sid"), 1u) << json(get("/v1/cache?name=" + newcomer));

  slapd_->stop();
  const Json offline = sid(newcomer);
  EXPECT_EQ(offline["result"], 0) << offline;
  EXPECT_EQ(offline["answer"], found["answer"]);
  EXPECT_EQ(offline["cache"]["offline"], true) << offline;
}

TEST_F(ServiceCache, LookupsAreAnsweredFromTheCacheWhileTheDirectoryIsStoppedOrFrozen) {
  const Json online = sid(kUser);
  ASSERT_EQ(online["result"], 0) << online;
  EXPECT_FALSE(online.contains("cache"));
  const std::string userSid = online["answer"]["sid"];
  ASSERT_EQ(json(get("/v1/name?sid=" + userSid))["result"], 0);
  ASSERT_EQ(json(get("/v1/token?sid=" + userSid))["result"], 0);
  ASSERT_EQ(json(get("/v1/users?name=" + kUser + "&realm=" + realm_))["result"], 0);

  // Within their lifetime, answered without the directory and as the directory answered.
  slapd_->stop();
  EXPECT_EQ(sid(kUser), online);

  moveClock(400);  // past the default 300 s
  for (const std::string& target :
       {"/v1/sid?name=" + kUser + "&realm=" + realm_, "/v1/name?sid=" + userSid,
        "/v1/token?sid=" + userSid, "/v1/users?name=" + kUser + "&realm=" + realm_}) {
    const Json offline = json(get(target));
    EXPECT_EQ(offline["result"], 0) << target << offline;
    EXPECT_EQ(offline["cache"]["offline"], true) << target;
    EXPECT_GE(offline["cache"]["ageSeconds"], 400) << target;
    EXPECT_EQ(offline["cache"]["incomplete"], false) << target;
  }
  EXPECT_EQ(sid(kUser)["answer"], online["answer"]);
  const Json listing = json(get("/v1/users?realm=" + realm_));
  ASSERT_EQ(listing["result"], 0) << listing;
  EXPECT_EQ(listing["cache"]["incomplete"], true);
  ASSERT_EQ(listing["answer"]["principals"].size(), 1u) << listing;
  // Nothing is made up for a name the cache never saw.
  EXPECT_EQ(sid(qor_test::LdifGenerator::userName(2))["result"], -7);
  // Plain output says it on a line of its own.
  const auto plain = client({"sid", kUser, "--realm", realm_});
  EXPECT_EQ(plain.status, 0) << plain.describe();
  EXPECT_NE(plain.out.find("\ncache: answered from the cache, "), std::string::npos) << plain.out;

  // Back online within seconds of the server's return, and the stale entry refreshed.
  slapd_->restart();
  Json back;
  const Clock::time_point restarted = Clock::now();
  do {
    back = sid(kUser);
    if (!back.contains("cache")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() - restarted < std::chrono::seconds(20));
  EXPECT_FALSE(back.contains("cache")) << back;
  EXPECT_EQ(back["answer"], online["answer"]);

  // A frozen server accepts connections and answers nothing: noticed within the timeouts.
  moveClock(400);
  slapd_->pause();
  const Clock::time_point asked = Clock::now();
  const Json frozen = sid(kUser);
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));
  EXPECT_EQ(frozen["result"], 0) << frozen;
  EXPECT_EQ(frozen["cache"]["offline"], true);
  slapd_->resume();
}

// A live entry is answered by the I/O thread that read the request, as a worker answered it;
// a miss, and an entry past its lifetime, go to a worker, which asks the directory.
TEST_F(ServiceCache, OnlyALiveEntryIsAnsweredWithoutAWorker) {
  const long before = answeredInline(service_.socket);
  ASSERT_GE(before, 0);
  const Json asked = sid(kUser);
  ASSERT_EQ(asked["result"], 0) << asked;
  EXPECT_EQ(answeredInline(service_.socket), before);
  const std::string userSid = asked["answer"]["sid"];
  const Json named = json(get("/v1/name?sid=" + userSid));  // by SID over every realm
  ASSERT_EQ(named["result"], 0) << named;
  EXPECT_EQ(answeredInline(service_.socket), before);

  EXPECT_EQ(sid(kUser), asked);
  EXPECT_EQ(json(get("/v1/name?sid=" + userSid)), named);
  EXPECT_EQ(answeredInline(service_.socket), before + 2);

  // Past its lifetime the entry is the worker's, which asks the directory again.
  moveClock(400);
  EXPECT_EQ(sid(kUser)["answer"], asked["answer"]);
  EXPECT_EQ(answeredInline(service_.socket), before + 2);
}

TEST_F(ServiceCache, ChangesThroughTheEngineAreSeenAtOnce) {
  const std::string newbie = "newbie";
  ASSERT_EQ(sid(newbie)["result"], -5);  // kept as "not found"
  const HttpResponse added =
      call("POST", "/v1/users",
           Json{{"name", newbie}, {"realm", realm_}, {"password", "Initial-1"}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(sid(newbie)["result"], 0);
  ASSERT_EQ(json(get("/v1/users?name=" + newbie + "&realm=" + realm_))["result"], 0);
  const HttpResponse deleted =
      call("DELETE", "/v1/users?name=" + newbie + "&realm=" + realm_);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(sid(newbie)["result"], -5);
  EXPECT_EQ(json(get("/v1/users?name=" + newbie + "&realm=" + realm_))["result"], -5);
}

TEST_F(ServiceCache, OfflineLoginsOnlyWhileNoServerAnswersAndWithinTheAllowedDays) {
  const std::string password = ldif_->password(1);
  ASSERT_EQ(login(kUser, password)["result"], 0);
  // The directory is up and says no: the cache never overrides it.
  EXPECT_EQ(login(kUser, "wrong")["result"], -2);

  const std::string audit = folder_ + "/audit.jsonl";
  restartService({"--audit-file", audit});  // what was kept is on disk
  slapd_->stop();
  const Json offline = login(kUser, password);
  EXPECT_EQ(offline["result"], 0) << offline;
  EXPECT_EQ(offline["cache"]["offlineLogin"], true);
  std::ifstream trail(audit);
  std::string line;
  bool auditedOffline = false;
  while (std::getline(trail, line)) {
    const Json event = Json::parse(line, nullptr, false);
    auditedOffline |= event.value("event", "") == "authenticate" && event.value("offline", false);
  }
  EXPECT_TRUE(auditedOffline) << "the audit trail says the login was offline";
  EXPECT_FALSE(offline["answer"]["token"]["userSid"].is_null());
  const Json wrong = login(kUser, "wrong");
  EXPECT_EQ(wrong["result"], -2) << wrong;
  EXPECT_FALSE(wrong.contains("cache"));
  const auto plain = client({"authenticate", kUser, "--realm", realm_, "--password-stdin"},
                            password + "\n");
  EXPECT_NE(plain.out.find("cache: offline login"), std::string::npos) << plain.describe();

  moveClock(3 * kDay - 60);
  EXPECT_EQ(login(kUser, password)["result"], 0);
  moveClock(120);  // past the three days of the last online login
  const Json late = login(kUser, password);
  EXPECT_EQ(late["result"], -7) << late;
  EXPECT_NE(late["message"].get<std::string>().find("3 days"), std::string::npos) << late;
  EXPECT_EQ(service_.log().find("$argon2id$"), std::string::npos) << "a verifier in the log";
}

// Once every server of the realm is marked down, its logins, lookups and listings go offline
// at once: not even the first server is asked again by each request (a frozen one would make
// each wait out the timeout); the probe alone tries it, and finds it when it is back.
TEST_F(ServiceCache, ARealmWhoseServersAreAllMarkedDownGoesOfflineWithoutAskingThem) {
  const std::string password = ldif_->password(1);
  ASSERT_EQ(login(kUser, password)["result"], 0);
  ASSERT_EQ(sid(kUser)["result"], 0);
  slapd_->stop();
  auto frozen = std::make_unique<FrozenServer>(slapd_->port());
  ASSERT_TRUE(frozen->listening());
  // The first login finds the server frozen and marks it down.
  ASSERT_EQ(login(kUser, password)["cache"]["offlineLogin"], true);
  const size_t found = frozen->connections();
  ASSERT_GE(found, 1u);

  moveClock(400);  // the lookup's entry is past its lifetime
  for (int i = 0; i < 4; ++i) {
    const Json offline = login(kUser, password);
    EXPECT_EQ(offline["cache"]["offlineLogin"], true) << offline;
  }
  EXPECT_EQ(login(kUser, "wrong")["result"], -2);
  EXPECT_EQ(sid(kUser)["cache"]["offline"], true);
  EXPECT_EQ(json(get("/v1/users?realm=" + realm_))["cache"]["incomplete"], true);
  EXPECT_EQ(sid(qor_test::LdifGenerator::userName(2))["result"], -7);
  // The probe may have tried the server meanwhile (about once a second, each trial waiting out
  // the timeout); no request did.
  EXPECT_LE(frozen->connections(), found + 2) << "requests asked the frozen server";

  frozen.reset();
  slapd_->restart();
  Json back;
  const Clock::time_point restarted = Clock::now();
  do {
    back = login(kUser, password);
    if (!back.contains("cache")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() - restarted < std::chrono::seconds(20));
  EXPECT_EQ(back["result"], 0) << back;
  EXPECT_FALSE(back.contains("cache")) << "online again within the probe's period: " << back;
}

TEST_F(ServiceCache, NoOfflineDaysMeansNoOfflineLoginsAndNoVerifierKept) {
  const std::string password = ldif_->password(1);
  ASSERT_EQ(login(kUser, password)["result"], 0);
  restartService({"--offline-days", "0"});
  ASSERT_EQ(login(kUser, password)["result"], 0);  // online: the older verifier goes
  restartService();
  slapd_->stop();
  EXPECT_EQ(login(kUser, password)["result"], -7);
}

TEST_F(ServiceCache, WhatReplacesOrRemovesAnOfflineLoginsVerifier) {
  struct Case {
    const char* what;
    int user;
    std::function<void(int, const std::string&)> change;
    std::string acceptedOffline;  // empty: none
    std::string refusedOffline;
  };
  const std::string next = "Changed-2";
  const Case cases[] = {
      {"a password set through the engine replaces it", 0,
       [&](int u, const std::string&) {
         const HttpResponse r =
             call("PATCH", "/v1/users/" + qor_test::LdifGenerator::userName(u),
                    Json{{"realm", realm_}, {"password", next}}.dump());
         ASSERT_EQ(r.status, 200) << r.body;
       },
       next, ldif_->password(0)},
      {"a user deleted through the engine loses it", 1,
       [&](int u, const std::string&) {
         const HttpResponse r = call("DELETE", "/v1/users?name=" +
                                                     qor_test::LdifGenerator::userName(u) +
                                                     "&realm=" + realm_);
         ASSERT_EQ(r.status, 200) << r.body;
       },
       "", ldif_->password(1)},
      {"an online login with a new password replaces it", 2,
       [&](int u, const std::string&) {
         changeElsewhere(u, next);
         ASSERT_EQ(login(qor_test::LdifGenerator::userName(u), next)["result"], 0);
       },
       next, ldif_->password(2)},
      {"an online refusal of the kept password removes it", 3,
       [&](int u, const std::string& old) {
         changeElsewhere(u, next);
         ASSERT_EQ(login(qor_test::LdifGenerator::userName(u), old)["result"], -2);
       },
       "", ldif_->password(3)},
      {"an account the directory no longer has loses it", 4,
       [&](int u, const std::string& old) {
         const auto run = slapd_->runTool(
             "ldapdelete", {"-D", slapd_->rootDn(), "-w", slapd_->rootPassword(),
                            ldif_->userDn(u)});
         ASSERT_EQ(run.status, 0) << run.describe();
         const Json refused = login(qor_test::LdifGenerator::userName(u), old);
         ASSERT_NE(refused["result"], 0) << refused;
         ASSERT_FALSE(refused.contains("cache")) << refused;
       },
       "", ldif_->password(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = qor_test::LdifGenerator::userName(c.user);
    ASSERT_EQ(login(user, ldif_->password(c.user))["result"], 0);
    c.change(c.user, ldif_->password(c.user));
    slapd_->stop();
    if (!c.acceptedOffline.empty()) {
      const Json accepted = login(user, c.acceptedOffline);
      EXPECT_EQ(accepted["result"], 0) << accepted;
      EXPECT_EQ(accepted["cache"]["offlineLogin"], true);
    }
    EXPECT_NE(login(user, c.refusedOffline)["result"], 0);
    slapd_->restart();
    untilOnline();
  }
}

TEST_F(ServiceCache, TheCacheFilesAreTheServicesAlone) {
  ASSERT_EQ(sid(kUser)["result"], 0) << sid(kUser);
  const std::string folder = service_.state + "/cache/" + realm_;
  struct stat st {};
  for (const std::string& path : {service_.state, service_.state + "/cache", folder}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  }
  for (const char* file : {"/data.mdb", "/lock.mdb"}) {
    ASSERT_EQ(stat((folder + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }
  // The realm's removal takes its cache.
  ASSERT_EQ(call("DELETE", "/v1/realms/" + realm_).status, 200);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ServiceCache, ADamagedCacheFileIsSetAsideAndTheServiceGoesOnWithoutIt) {
  ASSERT_EQ(sid(kUser)["result"], 0);
  service_.signal(SIGTERM);
  ASSERT_EQ(service_.wait(), 0);
  const std::string folder = service_.state + "/cache/" + realm_;
  {
    std::ofstream damage(folder + "/data.mdb", std::ios::trunc);
    damage << std::string(8192, 'x');
  }
  start();
  moveClock(400);
  slapd_->stop();
  // Nothing of the damaged file is answered.
  EXPECT_EQ(sid(kUser)["result"], -7);
  EXPECT_NE(service_.log().find("set aside"), std::string::npos) << service_.log();
  bool setAside = false;
  for (const auto& entry : std::filesystem::directory_iterator(service_.state + "/cache")) {
    setAside |= entry.path().filename().string().rfind(realm_ + ".damaged-", 0) == 0;
  }
  EXPECT_TRUE(setAside);
  // And the fresh cache works.
  slapd_->restart();
  untilOnline();
  ASSERT_EQ(sid(kUser)["result"], 0);
  moveClock(400);
  slapd_->stop();
  EXPECT_EQ(sid(kUser)["cache"]["offline"], true);
}

TEST_F(ServiceCache, CacheListAndFlushShowAndDropEntriesForClientsWithTheRight) {
  ASSERT_EQ(sid(kUser)["result"], 0);
  ASSERT_EQ(sid("nobody-here")["result"], -5);
  ASSERT_EQ(login(kUser, ldif_->password(1))["result"], 0);
  const Json listed = json(get("/v1/cache?realm=" + realm_));
  ASSERT_EQ(listed["result"], 0) << listed;
  std::set<std::string> seen;
  for (const Json& e : listed["answer"]["entries"]) {
    EXPECT_EQ(e["realmId"], realm_);
    EXPECT_EQ(e["live"], true) << e;
    seen.insert(e["kind"].get<std::string>() + " " + e["subject"].get<std::string>() +
                (e["notFound"].get<bool>() ? " not-found" : ""));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"sid " + kUser, "sid nobody-here not-found",
                                         "login " + kUser, "entry " + kUser}));
  EXPECT_EQ(listed.dump().find("argon2"), std::string::npos) << "a verifier is shown";
  const auto plain = client({"cache", "list", kUser});
  EXPECT_EQ(plain.status, 0) << plain.describe();
  EXPECT_NE(plain.out.find(realm_ + " login " + kUser + " "), std::string::npos) << plain.out;

  // Another uid needs the rights that the same answers need from the engine.
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (geteuid() != 0 || setpriv.empty()) GTEST_SKIP() << "needs root and setpriv";
  const auto asJdoe = [&](const std::string& method, const std::string& target) {
    qor_test::RunOptions options;
    options.unsetEnv = {"LD_PRELOAD"};
    return qor_test::runProcess({setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups",
                                 "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                                 method, "--unix-socket", service_.socket,
                                 "http://localhost" + target},
                                options)
        .out;
  };
  EXPECT_EQ(asJdoe("GET", "/v1/sid?name=" + kUser + "&realm=" + realm_), "403");
  EXPECT_EQ(asJdoe("GET", "/v1/cache"), "403");
  EXPECT_EQ(asJdoe("DELETE", "/v1/cache"), "403");

  const Json flushed = json(call("DELETE", "/v1/cache?name=" + kUser));
  EXPECT_EQ(flushed["answer"]["flushed"], 3) << flushed;
  slapd_->stop();
  EXPECT_EQ(sid(kUser)["result"], -7);
  EXPECT_EQ(login(kUser, ldif_->password(1))["result"], -7);
  EXPECT_EQ(sid("nobody-here")["result"], -5);
}

}  // namespace
