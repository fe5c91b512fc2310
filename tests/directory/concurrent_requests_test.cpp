// Request objects on several threads at once, each with its own QORAuthMLocal as the agent
// service makes one per request, over one directory realm whose back ends share the registry's
// pool: every answer right, no connection in two calls at once, and no more connections than
// the pool's bounds however many requests.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "directory/directory_backend.h"
#include "directory/directory_registry.h"
#include "directory/directory_sid.h"
#include "framework/base/result_codes.h"
#include "framework/requests/access_checker.h"
#include "framework/storage/protected_storage.h"
#include "tests/directory/fake_directory.h"
#include "tests/front/front_fixture.h"

namespace {

using fake_directory::entry;

const char kBase[] = "dc=example,dc=test";
const int kUsers = 6;
const int kThreads = 8;
const int kRequestsPerThread = 40;
// Both bounds lie below the eight threads, so the threads have to compete for connections.
// Together they allow 3 + 2 = 5 connections, the ceiling checked at the end of the test.
const size_t kServiceConnections = 3;
const size_t kBindConnections = 2;

// This holder and the registry's below are static because PooledFakeBackend's constructor takes
// the manager alone, which leaves no argument to hand them in. SetUp must fill the registry before
// a request creates a back end, and TearDown empties both.
std::shared_ptr<fake_directory::State>& sharedState() {
  static std::shared_ptr<fake_directory::State> state;
  return state;
}

boost::shared_ptr<DirectoryRegistry>& sharedRegistry() {
  static boost::shared_ptr<DirectoryRegistry> registry;
  return registry;
}

// The directory back end as the plug-in makes it, over the test's registry of fakes.
class PooledFakeBackend : public QORAuthMDirectoryLocal {
 public:
  explicit PooledFakeBackend(QORAuthMBaseLocalManager& manager)
      : QORAuthMDirectoryLocal(manager, sharedRegistry()) {}
  static const QORRealmList& getWellKnownRealms() {
    return QORAuthMDirectoryLocal::getWellKnownRealms();
  }
};

std::string userDn(int i) { return "uid=u" + std::to_string(i) + ",ou=people," + kBase; }

class ConcurrentRequestsTest : public front_test::FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    auto state = std::make_shared<fake_directory::State>();
    state->rootDse = entry("", {{"namingContexts", {kBase}}});
    state->entries.push_back(entry(kBase, {{"objectClass", {"domain"}}}));
    state->entries.push_back(entry(std::string("cn=staff,ou=groups,") + kBase,
                                   {{"objectClass", {"posixGroup"}},
                                    {"cn", {"staff"}},
                                    {"gidNumber", {"20000"}},
                                    {"memberUid", {"u1", "u2"}}}));
    for (int i = 0; i < kUsers; ++i) {
      const std::string uid = "u" + std::to_string(i);
      state->entries.push_back(entry(userDn(i), {{"objectClass", {"posixAccount"}},
                                                 {"uid", {uid}},
                                                 {"uidNumber", {std::to_string(10000 + i)}},
                                                 {"gidNumber", {"20000"}}}));
      state->passwords[fake_directory::lower(userDn(i))] = "secret-" + uid;
    }
    // Gives the fake's calls a length of 200 microseconds, so that calls of different threads get
    // the chance to overlap; with instant calls a shared connection could go unnoticed.
    state->callTime = std::chrono::microseconds(200);
    sharedState() = state;
    DirectoryPoolSettings settings;
    settings.serviceConnections = kServiceConnections;
    settings.bindConnections = kBindConnections;
    // The lambda holds its own reference to the state, so every connection the registry makes
    // works on the same entries and adds to the same counters that the test reads afterwards.
    sharedRegistry() = boost::make_shared<DirectoryRegistry>(
        [state](const LdapConnectionOptions&) {
          return std::make_unique<fake_directory::FakeConnection>(state);
        },
        settings);

    using Registry = QORAuthMBaseLocalFactory;
    // Number 1 is freed before the fake back end registers under it, so that requests for the
    // realm below reach PooledFakeBackend.
    Registry::getInstance().unregisterFactory(1);
    ASSERT_EQ(0, Registry::getInstance().registerFactory<PooledFakeBackend>(
                     1, boost::make_shared<Registry::AuthMBaseLocalFactoryImpl<PooledFakeBackend>>()));

    realm_ = front_test::dirRealm("corp");
    realm_->ownId.set(realm_->id);
    realm_->directory = std::string("ldap://directory.example.test/") + kBase;
    realm_->directoryNumber = 0;
    realm_->credentials.login.set(std::string("cn=reader,") + kBase);
    // Stored under the realm's id and with the same login as the realm's credentials. This has to
    // succeed before the requests start, hence the ASSERT.
    ASSERT_EQ(0, QORProtectedStorage::setLogin(realm_->id.toString(),
                                               realm_->credentials.login.get(), "reader-secret"));
    configure({realm_});
  }

  void TearDown() override {
    FrontTest::TearDown();
    // The registry goes before the state, and both must go: its connection factory also holds a
    // reference to the state, so resetting sharedState alone would not release it.
    sharedRegistry().reset();
    sharedState().reset();
  }

  boost::shared_ptr<QORDirRealm> realm_;
};

TEST_F(ConcurrentRequestsTest, RequestObjectsOnManyThreadsNeverShareAConnectionAtOnce) {
  const DirectorySidRule sids(realm_->ownId.get());
  std::atomic<int> wrong{0};
  std::atomic<int> requests{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads only count mismatches in the atomics, and the main thread judges the totals
    // after the join. One round can add up to three to wrong, one for each operation.
    threads.emplace_back([&, t] {
      // Rights and the current token are the calling thread's own.
      QORAccessChecker::getClientContext().grantAll(true);
      QORToken::setCurrent(caller_);
      for (int n = 0; n < kRequestsPerThread; ++n) {
        // Each thread starts at another user and walks through all six. Threads six apart run in
        // step: threads 1 and 7 both begin with u1, then u2, so the same user is also asked for by
        // two threads at about the same time.
        const int i = (t + n) % kUsers;
        const std::string uid = "u" + std::to_string(i);
        // Worked out from the realm's own id and the uidNumber SetUp gave the user, 10003 for u3,
        // and not from an earlier answer. An answer that belongs to another thread's user
        // therefore shows as a mismatch.
        const QORSID expected = *sids.posixSid(false, 10000 + i);
        QORAuthName name(uid, "");
        name.realmId = realm_->id;
        // A new request object in each round, so nothing but the registry's pool can carry
        // connections from one round to the next.
        QORAuthMLocal request(QORAccessProviderPtr{});
        QORSID sid;
        if (request.getSID(&sid, name) != qor_result::kOk ||
            !(sid == expected)) {
          ++wrong;
        }
        QORToken token;
        if (request.authenticate(&token, name, "secret-" + uid) !=
                qor_result::kOk ||
            !(token.userSid == expected)) {
          ++wrong;
        }
        QORToken refused;
        // A wrong password directly after the right one must still be refused. The rounds that
        // follow also show that a refused bind leaves the pool fit for correct logins.
        if (request.authenticate(&refused, name, "wrong") !=
            qor_result::kAuthFailed) {
          ++wrong;
        }
        ++requests;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const auto& state = *sharedState();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(kThreads * kRequestsPerThread, requests.load());
  EXPECT_EQ(0, state.overlaps.load()) << "a connection served two calls at once";
  // An upper bound and not an exact count, since how many connections get opened depends on how
  // the threads happen to meet.
  EXPECT_LE(state.connectionsMade.load(),
            static_cast<int>(kServiceConnections + kBindConnections));
  const DirectoryRegistry::Counts counts = sharedRegistry()->counts();
  // With all threads joined nothing may still be borrowed or waiting. A path that failed to hand
  // its connection back, such as the refused login, would show here.
  EXPECT_EQ(0u, counts.connections.serviceInUse + counts.connections.bindInUse);
  EXPECT_EQ(0u, counts.connections.waiting);
}

}  // namespace
