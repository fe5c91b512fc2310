// The directory registry over fake connections: down marks and their back-off, leases of the
// pools (reuse, spoiled connections, bounds, idle timeout, failing back), and a realm whose
// password or record changes getting the new settings at its next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "directory/entry_view.h"
#include "directory/connection_lease.h"
#include "directory/directory_backend.h"
#include "directory/directory_pool.h"
#include "directory/directory_registry.h"
#include "directory/down_servers.h"
#include "engine/backend_manager.h"
#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/storage/protected_storage.h"
#include "tests/directory/fake_directory.h"
#include "tests/support/temp_dir.h"

namespace {

using fake_directory::entry;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const char kBase[] = "dc=example,dc=test";
const char kServerA[] = "ldap://a.example.test:389";
const char kServerB[] = "ldap://b.example.test:389";

// A clock that moves only when the test moves it.
struct TestClock {
  PoolClock::time_point now = PoolClock::now();
  ClockSource source() {
    return [this] { return now; };
  }
};

TEST(DownServersTest, ABackoffGrowsToItsCapAndEachRetryIsOneTrial) {
  TestClock clock;
  DownServers down(30s, 100s, clock.source());
  using A = DownServers::Admission;
  EXPECT_EQ(A::kUp, down.admit(kServerA));

  down.markDown(kServerA, DownServers::Reason::kTimedOut);
  // Found down by two connections at once: the back-off does not grow twice.
  down.markDown(kServerA, DownServers::Reason::kTimedOut);
  EXPECT_EQ(A::kUp, down.admit(kServerB));
  // Each back-off (30, then twice as long, capped at 100): skipped until it ends, then one
  // trial, and the others skip it while that trial runs; a failed trial grows the back-off.
  for (const auto backoff : {30s, 60s, 100s, 100s}) {
    clock.now += backoff - 1s;
    EXPECT_EQ(A::kDown, down.admit(kServerA)) << backoff.count();
    EXPECT_FALSE(down.retryDue(kServerA));
    clock.now += 1s;
    EXPECT_TRUE(down.retryDue(kServerA));
    EXPECT_EQ(A::kTrial, down.admit(kServerA)) << backoff.count();
    EXPECT_EQ(A::kDown, down.admit(kServerA)) << "a second trial at once";
    EXPECT_THAT(down.describe(kServerA), HasSubstr("another request is trying it"));
    down.markDown(kServerA, DownServers::Reason::kTimedOut);
  }
  EXPECT_THAT(down.describe(kServerA),
              HasSubstr(std::string(kServerA) +
                        ": not tried: it did not answer in time 0 s ago, and is tried again in "
                        "100 s"));
  EXPECT_TRUE(down.markUp(kServerA));
  EXPECT_FALSE(down.markUp(kServerA));
  EXPECT_EQ(A::kUp, down.admit(kServerA));

  // A trial whose end nobody reports lapses after a back-off; probe claims trials that are due.
  down.markDown(kServerB, DownServers::Reason::kRefused);
  EXPECT_THAT(down.describe(kServerB), HasSubstr("refused the connection"));
  clock.now += 30s;
  EXPECT_EQ(std::vector<std::string>{kServerB}, down.claimDueTrials());
  EXPECT_EQ(A::kDown, down.admit(kServerB));
  EXPECT_TRUE(down.claimDueTrials().empty());
  clock.now += 30s;
  EXPECT_EQ(A::kTrial, down.admit(kServerB));
  EXPECT_EQ(1u, down.count());
}

// users u0, u1 with passwords secret-u0, secret-u1, under a naming context.
std::shared_ptr<fake_directory::State> smallDirectory() {
  auto state = std::make_shared<fake_directory::State>();
  state->rootDse = entry("", {{"namingContexts", {kBase}}});
  state->entries.push_back(entry(kBase, {{"objectClass", {"domain"}}}));
  for (const std::string uid : {"u0", "u1"}) {
    const std::string dn = "uid=" + uid + ",ou=people," + kBase;
    state->entries.push_back(entry(dn, {{"objectClass", {"inetOrgPerson", "posixAccount"}},
                                        {"uid", {uid}},
                                        {"uidNumber", {uid == "u0" ? "10000" : "10001"}}}));
    state->passwords[fake_directory::lower(dn)] = "secret-" + uid;
  }
  return state;
}

DirectoryLocation locationOf(const std::string& urls) {
  DirectoryLocation location;
  std::string error;
  EXPECT_EQ(0, parseDirectoryLocation(urls, 0, &location, &error)) << error;
  return location;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() {
    settings_.serviceConnections = 2;
    settings_.bindConnections = 1;
    settings_.idleTimeout = 60s;
    settings_.leaseWait = 100ms;
  }

  boost::shared_ptr<DirectoryPool> makePool(const std::string& urls = kServerA,
                                            boost::shared_ptr<DownServers> down = {}) {
    LdapConnectionOptions options;
    options.bindDn = "cn=reader,dc=example,dc=test";
    options.password = "reader-secret";
    options.downServers = std::move(down);
    const DirectoryLocation location = locationOf(urls + "/" + kBase);
    options.servers = location.servers;
    auto state = state_;
    return boost::make_shared<DirectoryPool>(
        &options, location, 500,
        [state](const LdapConnectionOptions&) {
          return std::make_unique<fake_directory::FakeConnection>(state);
        },
        settings_, clock_.source());
  }

  std::unique_ptr<ConnectionLease> lease(DirectoryPool& pool,
                                         ConnectionKind kind = ConnectionKind::kService) {
    DirectoryResult failure;
    std::unique_ptr<ConnectionLease> leased = pool.lease(kind, &failure);
    EXPECT_TRUE(leased) << failure.text;
    return leased;
  }

  static DirectoryResult lookUp(DirectoryConnection& connection, const std::string& base) {
    SearchRequest request;
    request.base = base;
    request.filter = "(uid=u0)";
    SearchPage page;
    return connection.search(request, &page);
  }

  std::shared_ptr<fake_directory::State> state_ = smallDirectory();
  DirectoryPoolSettings settings_;
  TestClock clock_;
};

// What a call answered decides whether its connection serves the next lease: a refusal of one
// request leaves it as it was, a failure of the connection or of the server closes it.
TEST_F(ConnectionPoolTest, ASoundConnectionServesTheNextLeaseAndASpoiledOneIsClosed) {
  const std::string user = std::string("uid=u0,ou=people,") + kBase;
  const struct {
    const char* what;
    std::function<DirectoryResult(fake_directory::State&, DirectoryConnection&)> call;
    bool spoils;
  } cases[] = {
      {"an entry found",
       [](fake_directory::State&, DirectoryConnection& c) { return lookUp(c, kBase); }, false},
      {"no such base",
       [](fake_directory::State&, DirectoryConnection& c) { return lookUp(c, "dc=nowhere"); },
       false},
      {"a wrong user password",
       [&](fake_directory::State&, DirectoryConnection& c) {
         return c.checkPassword(user, "wrong", nullptr);
       },
       false},
      {"a change the login may not make",
       [&](fake_directory::State& s, DirectoryConnection& c) {
         s.readOnly = true;
         return c.remove(user);
       },
       false},
      {"no server reached",
       [](fake_directory::State& s, DirectoryConnection& c) {
         s.down = true;
         return lookUp(c, kBase);
       },
       true},
      {"a search cut short",
       [](fake_directory::State& s, DirectoryConnection& c) {
         s.sizeLimit = 1;
         SearchRequest all;
         all.base = kBase;
         SearchPage page;
         return c.search(all, &page);
       },
       true},
      {"a lost answer",
       [&](fake_directory::State& s, DirectoryConnection& c) {
         s.lostAnswers = {fake_directory::LostAnswer{}};
         return c.remove(user);
       },
       true},
  };
  for (const auto& c : cases) {
    state_ = smallDirectory();
    auto pool = makePool();
    {
      auto first = lease(*pool);
      ASSERT_TRUE(first);
      EXPECT_TRUE(first->fresh());
      (void)c.call(*state_, *first);
      EXPECT_EQ(c.spoils, first->spoiled()) << c.what;
    }
    state_->down = false;
    auto next = lease(*pool);
    ASSERT_TRUE(next);
    EXPECT_EQ(c.spoils, next->fresh()) << c.what;
    EXPECT_EQ(c.spoils ? 1 : 0, state_->connectionsClosed.load()) << c.what;
    EXPECT_EQ(c.spoils ? 2 : 1, state_->connectionsMade.load()) << c.what;
  }
}

TEST_F(ConnectionPoolTest, AnExceptionThatEndsALeaseClosesItsConnection) {
  auto pool = makePool();
  try {
    auto leased = lease(*pool);
    SearchRequest all;
    all.base = kBase;
    (void)leased->searchTogether({Listing{all, [](const EntryView&) {
                                            throw std::runtime_error("a visit gave up");
                                          }}},
                                 10);
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(1, state_->connectionsClosed.load());
  EXPECT_TRUE(lease(*pool)->fresh());
}

TEST_F(ConnectionPoolTest, EachKindIsBoundedAndALeaseWaitsForOneToComeFree) {
  settings_.serviceConnections = 1;
  auto pool = makePool();
  auto held = lease(*pool);
  // The other kind has a bound of its own.
  EXPECT_TRUE(lease(*pool, ConnectionKind::kUserBind));

  DirectoryResult failure;
  EXPECT_FALSE(pool->lease(ConnectionKind::kService, &failure));
  EXPECT_EQ(DirectoryStatus::kUnreachable, failure.status);
  EXPECT_THAT(failure.text, HasSubstr(std::string("all 1 service connections to ") + kServerA +
                                      " are in use, and none came free within 0.1 s"));

  settings_.leaseWait = 5s;
  pool = makePool();
  held = lease(*pool);
  std::unique_ptr<ConnectionLease> waited;
  std::thread waiter([&] { waited = lease(*pool); });
  while (pool->counts().waiting == 0) std::this_thread::sleep_for(1ms);
  held.reset();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->fresh()) << "the connection handed back, not a new one";
  EXPECT_EQ(0u, pool->counts().waiting);
}

TEST_F(ConnectionPoolTest, AnIdleConnectionIsClosedOnceItPassesTheIdleTimeout) {
  auto pool = makePool();
  lease(*pool).reset();
  clock_.now += 59s;
  lease(*pool).reset();
  EXPECT_EQ(1, state_->connectionsMade.load());

  clock_.now += 60s;
  EXPECT_TRUE(lease(*pool)->fresh());
  EXPECT_EQ(1, state_->connectionsClosed.load());

  // The registry's probe closes them without a lease.
  clock_.now += 60s;
  EXPECT_EQ(1u, pool->counts().serviceIdle);
  pool->closeIdle();
  EXPECT_EQ(0u, pool->counts().serviceIdle);
  EXPECT_EQ(2, state_->connectionsClosed.load());
}

// A connection that failed over to the second server stays there while the first is down; once
// the first may be tried again, the next lease opens a connection that tries it.
TEST_F(ConnectionPoolTest, AConnectionOnALaterServerGoesBackOnceTheFirstMayBeTriedAgain) {
  auto down = boost::make_shared<DownServers>(30s, 300s, clock_.source());
  auto pool = makePool(std::string(kServerA) + " " + kServerB, down);
  state_->server = kServerB;
  down->markDown(kServerA, DownServers::Reason::kTimedOut);
  lease(*pool).reset();
  clock_.now += 29s;
  EXPECT_FALSE(lease(*pool)->fresh());

  clock_.now += 1s;
  EXPECT_TRUE(lease(*pool)->fresh());
  EXPECT_EQ(1, state_->connectionsClosed.load());

  // The registry's probe, when the first answers again: idle connections elsewhere close.
  down->markUp(kServerA);
  clock_.now += 1s;
  pool->closeIdle();
  EXPECT_EQ(2, state_->connectionsClosed.load());
}

// A pool writes through one server at a time. It follows its connections to the second server
// while the first is down, new connections go there first, and it moves back only once nothing
// of it has been in use for a moment: a connection on the first server beside others still
// writing on the second, or right after them, would write one entry on both servers of a
// replicating pair within the replication's delay.
TEST_F(ConnectionPoolTest, APoolMovesToTheServerThatTookOverAndBackOnlyWhenQuiet) {
  auto down = boost::make_shared<DownServers>(1s, 1s, clock_.source());
  std::vector<std::string> firstOfNew;  // the server each new connection tries first
  LdapConnectionOptions options;
  options.downServers = down;
  const DirectoryLocation location =
      locationOf(std::string(kServerA) + " " + kServerB + "/" + kBase);
  options.servers = location.servers;
  auto state = state_;
  // A stopped server refuses: the connection is on the next one, as an LdapConnection would be.
  std::set<std::string> stopped;
  auto pool = boost::make_shared<DirectoryPool>(
      &options, location, 500,
      [&, state](const LdapConnectionOptions& made) {
        firstOfNew.push_back(made.servers.front().url());
        state->server = made.servers.front().url();
        for (const DirectoryServerUrl& s : made.servers) {
          if (stopped.count(s.url()) == 0) {
            state->server = s.url();
            break;
          }
          down->markDown(s.url(), DownServers::Reason::kRefused);
        }
        return std::make_unique<fake_directory::FakeConnection>(state);
      },
      settings_, clock_.source());

  stopped = {kServerA};
  std::unique_ptr<ConnectionLease> writing = lease(*pool);
  ASSERT_EQ(kServerB, writing->serverText());
  writing.reset();
  // A was seen down: new connections try B first.
  std::unique_ptr<ConnectionLease> first = lease(*pool);
  std::unique_ptr<ConnectionLease> second = lease(*pool);
  EXPECT_EQ(std::vector<std::string>({kServerA, kServerB}), firstOfNew);
  EXPECT_FALSE(first->fresh());

  // A is back and its back-off has run out, but B still writes: the pool stays on B.
  stopped.clear();
  clock_.now += 2s;
  first.reset();
  EXPECT_EQ(kServerB, lease(*pool)->serverText());
  second.reset();
  pool->closeIdle();
  EXPECT_EQ(kServerB, lease(*pool)->serverText()) << "B was in use a moment ago";

  // Quiet for long enough: back to A, the connections on B closed.
  clock_.now += settings_.failBackQuiet;
  const int closed = state_->connectionsClosed.load();
  std::unique_ptr<ConnectionLease> back = lease(*pool);
  EXPECT_TRUE(back->fresh());
  EXPECT_EQ(kServerA, back->serverText());
  EXPECT_EQ(closed + 2, state_->connectionsClosed.load());
  EXPECT_EQ(kServerA, firstOfNew.back());
}

// The steps of one operation after its first change go to that change's server; the next
// lease starts free.
TEST_F(ConnectionPoolTest, ALeaseKeepsItsConnectionToTheServerOfItsFirstChange) {
  auto pool = makePool();
  {
    std::unique_ptr<ConnectionLease> leased = lease(*pool);
    ASSERT_TRUE(lookUp(*leased, kBase).ok());
    EXPECT_TRUE(state_->pins.empty()) << "a read pins nothing";
    (void)leased->remove("uid=u1,ou=people," + std::string(kBase));
    (void)leased->remove("uid=u0,ou=people," + std::string(kBase));
    EXPECT_EQ(std::vector<std::string>({state_->server}), state_->pins);
  }
  EXPECT_EQ(std::vector<std::string>({state_->server, ""}), state_->pins);
}

class DirectoryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfigurationFile(folder_.file("agent.xml"));
    realm_ = boost::make_shared<QORDirRealm>();
    realm_->id.generate();
    realm_->ownId.set(realm_->id);
    realm_->name = "Corp";
    realm_->directory = std::string(kServerA) + "/" + kBase;
    realm_->credentials.login.set("cn=reader,dc=example,dc=test");
    storePassword("reader-secret");
    auto state = state_;
    registry_ = boost::make_shared<DirectoryRegistry>(
        [this, state](const LdapConnectionOptions& options) {
          opened_.push_back(options);
          return std::make_unique<fake_directory::FakeConnection>(state);
        },
        DirectoryPoolSettings(), clock_.source());
  }

  void storePassword(const std::string& password) {
    ASSERT_EQ(0, QORProtectedStorage::setLogin(realm_->id.toString(),
                                               realm_->credentials.login.get(), password));
  }

  // One request: a request object's manager with its back end of the realm, one lookup.
  int request(const std::string& name = "u0") {
    QORAuthMBaseLocalManager manager{QORAccessProviderPtr()};
    auto backend = boost::make_shared<QORAuthMDirectoryLocal>(manager, registry_);
    if (backend->init(realm_, nullptr) != 0) {
      ADD_FAILURE() << getErrorMessage();
      return -1;
    }
    QORSID sid;
    return backend->getSID(&sid, QORAuthName(name, ""));
  }

  size_t rootDseReads() const {
    size_t n = 0;
    for (const SearchRequest& r : state_->requests) n += r.base.empty() ? 1 : 0;
    return n;
  }

  TempDir folder_;
  TestClock clock_;
  std::shared_ptr<fake_directory::State> state_ = smallDirectory();
  boost::shared_ptr<QORDirRealm> realm_;
  boost::shared_ptr<DirectoryRegistry> registry_;
  std::vector<LdapConnectionOptions> opened_;
};

TEST_F(DirectoryRegistryTest, RequestsInSequenceShareOneConnectionAndOneReadOfTheRootDse) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qor_result::kOk, request(i % 2 ? "u0" : "u1"));
  EXPECT_EQ(1, state_->connectionsMade.load());
  EXPECT_EQ(1u, rootDseReads());
  const DirectoryRegistry::Counts counts = registry_->counts();
  EXPECT_EQ(1u, counts.directories);
  EXPECT_EQ(1u, counts.connections.serviceIdle);
  EXPECT_EQ(0u, counts.connections.serviceInUse);
}

// The next request after a realm edit or a new stored password binds with the new settings;
// the connections of the old ones close, at once when idle, else when their lease ends.
TEST_F(DirectoryRegistryTest, AChangedPasswordOrRecordTakesEffectAtTheNextRequest) {
  ASSERT_EQ(qor_result::kOk, request());
  storePassword("new-secret");
  ASSERT_EQ(qor_result::kOk, request());
  ASSERT_EQ(2u, opened_.size());
  EXPECT_EQ("new-secret", opened_[1].password);
  EXPECT_EQ(1, state_->connectionsClosed.load()) << "the old password's connection stays open";

  realm_->directory = std::string(kServerB) + "/" + kBase;
  ASSERT_EQ(qor_result::kOk, request());
  ASSERT_EQ(3u, opened_.size());
  EXPECT_EQ(kServerB, opened_[2].servers.at(0).url());
  EXPECT_EQ(2, state_->connectionsClosed.load());
  EXPECT_EQ(1u, registry_->counts().directories);

  // A request still at work on the old settings keeps its connection until it is done.
  LdapConnectionOptions options = opened_[2];
  auto held = registry_->bind(realm_->id, "an older key", &options,
                              locationOf(std::string(kServerA) + "/" + kBase), 500);
  DirectoryResult failure;
  auto lease = held->lease(ConnectionKind::kService, &failure);
  ASSERT_TRUE(lease) << failure.text;
  EXPECT_TRUE(options.password.empty()) << "the caller's copy of the password is wiped";
  ASSERT_EQ(qor_result::kOk, request());
  const int closed = state_->connectionsClosed.load();
  lease.reset();
  EXPECT_EQ(closed + 1, state_->connectionsClosed.load());
  EXPECT_EQ(1u, registry_->counts().directories);
}

// A host may answer a realm whose servers are all marked without asking it: the probe then
// tries those servers at each call, whatever their back-off, since no request would, and keeps
// the pool (and with it the marks) while the host keeps asking.
TEST_F(DirectoryRegistryTest, ADirectoryWithEveryServerMarkedIsDownAndProbedAtEachCall) {
  realm_->directory = std::string(kServerA) + " " + kServerB + "/" + kBase;
  ASSERT_EQ(qor_result::kOk, request());
  const DirectoryLocation location = locationOf(realm_->directory);
  DownServers& down = *registry_->downServers();
  EXPECT_FALSE(registry_->everyServerDown(location));
  EXPECT_FALSE(registry_->anyServerDown());
  down.markDown(kServerA, DownServers::Reason::kRefused);
  EXPECT_TRUE(registry_->anyServerDown());
  EXPECT_FALSE(registry_->everyServerDown(location)) << "one server is left";
  const int opened = state_->connectionsMade.load();
  registry_->probe();
  EXPECT_EQ(opened, state_->connectionsMade.load())
      << "a server of a directory that has another is tried only after its back-off";

  down.markDown(kServerB, DownServers::Reason::kTimedOut);
  EXPECT_TRUE(registry_->everyServerDown(location));
  EXPECT_FALSE(registry_->everyServerDown(locationOf(std::string(kServerA) + " " +
                                                     "ldap://c.example.test/" + kBase)));
  state_->down = true;
  for (int probe = 1; probe <= 2; ++probe) {
    const int before = state_->connectionsMade.load();
    EXPECT_EQ(2u, registry_->probe());
    EXPECT_EQ(before + 2, state_->connectionsMade.load()) << "probe " << probe;
    // What a real connection reports at the end of its trial.
    down.markDown(kServerA, DownServers::Reason::kRefused);
    down.markDown(kServerB, DownServers::Reason::kTimedOut);
  }

  // Past the idle timeout since the last lease, but asked for offline a moment ago: kept.
  clock_.now += DirectoryPoolSettings().idleTimeout - 1s;
  EXPECT_TRUE(registry_->everyServerDown(location));
  clock_.now += 5s;
  registry_->probe();
  EXPECT_EQ(1u, registry_->counts().directories);
  EXPECT_TRUE(registry_->everyServerDown(location)) << "the marks of a kept pool stay";

  down.markUp(kServerB);  // it answered a trial
  EXPECT_FALSE(registry_->everyServerDown(location));
  // What answers every directory at once while nothing is marked follows each mark.
  EXPECT_TRUE(registry_->anyServerDown()) << "the other server is still marked";
  down.markUp(kServerA);
  EXPECT_FALSE(registry_->anyServerDown());
  down.markDown(kServerA, DownServers::Reason::kTimedOut);
  down.markDown(kServerB, DownServers::Reason::kTimedOut);
  EXPECT_TRUE(registry_->everyServerDown(location));
  down.clear();
  EXPECT_FALSE(registry_->anyServerDown());
  EXPECT_FALSE(registry_->everyServerDown(location));
}

}  // namespace
