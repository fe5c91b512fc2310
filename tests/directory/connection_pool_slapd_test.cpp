// Directory connections kept across requests, in the process, against real slapds: request
// objects one after another reuse the connections the first opened (slapd's log counts them);
// a server that hangs is marked down, so that the requests after the one that found it go
// straight to the next server instead of waiting out the timeout, and it is used again once its
// back-off has run out (by the next request, or by the registry's probe, which pays for it in
// place of a request); a changed stored password takes effect at the next request.
//
// The operation timeout is 3 s and the back-off 1 s (QOR_LDAP_DOWN_RETRY); a request that must
// not wait for a hung server is bound by 2 s, far above what it takes (a few milliseconds).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory/directory_sid.h"
#include "directory/module_entry.h"
#include "framework/agent/directory_settings.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/requests/access_checker.h"
#include "framework/storage/protected_storage.h"
#include "tests/front/front_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor_test::LdifGenerator;

constexpr int kTimeoutMs = 3000;
constexpr double kNoWaitBound = 2.0;  // seconds
constexpr auto kBackoff = std::chrono::seconds(1);

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

QORDirectoryCounts counts() {
  QORDirectoryCounts c{};
  c.size = sizeof c;
  EXPECT_EQ(0, countQORAuthDirectory(&c));
  return c;
}

class PooledDirectoryTest : public front_test::FrontTest {
 protected:
  void SetUp() override {
    // Read when the plug-in's registry is first made, in this process.
    setenv("QOR_LDAP_DOWN_RETRY", "1", 1);
    QORDirectorySettings::setOperationTimeoutMs(kTimeoutMs);
    QORDirectorySettings::setNetworkTimeoutMs(kTimeoutMs);
    FrontTest::SetUp();
    QORAuthMBaseLocalFactory::getInstance().unregisterFactory(1);
    ASSERT_EQ(0, initQORAuthDirectory());

    qor_test::LdifOptions data;
    data.users = 10;
    data.groups = 3;
    data_ = std::make_unique<LdifGenerator>(data);
    qor_test::SlapdOptions options;
    options.ldif = data_->ldif();
    options.logConnections = true;
    options.writer = true;
    first_ = std::make_unique<qor_test::SlapdServer>(options);
    second_ = std::make_unique<qor_test::SlapdServer>(options);
    first_->start();
    second_->start();
  }

  void TearDown() override {
    if (first_) first_->resume();
    finiQORAuthDirectory();
    FrontTest::TearDown();
  }

  // A realm of the reader on these servers, in the configuration the requests see; and one of
  // the writer, whose connections are others.
  void configureRealm(const std::string& urls) {
    realm_ = realmOf(urls, first_->readerDn(), first_->readerPassword());
    writerRealm_ = realmOf(urls, first_->writerDn(), first_->writerPassword());
    configure({realm_, writerRealm_});
  }
  boost::shared_ptr<QORDirRealm> realmOf(const std::string& urls, const std::string& login,
                                         const std::string& password) {
    auto realm = front_test::dirRealm("corp");
    realm->ownId.set(realm->id);
    realm->directory = urls;
    realm->directoryNumber = 0;
    realm->credentials.login.set(login);
    EXPECT_EQ(0, QORProtectedStorage::setLogin(realm->id.toString(), login, password));
    return realm;
  }
  void storePassword(const std::string& password) {
    ASSERT_EQ(0, QORProtectedStorage::setLogin(realm_->id.toString(),
                                               realm_->credentials.login.get(), password));
  }
  std::string bothUrls() const {
    return first_->url() + "/" + first_->suffix() + " " + second_->url() + "/" +
           second_->suffix();
  }

  QORAuthName nameOf(int user, const QORDirRealm& realm) const {
    QORAuthName name(LdifGenerator::userName(user), "");
    name.realmId = realm.id;
    return name;
  }

  // One request object: a lookup of the user (in `realm`, else the reader's); with `login`,
  // also the user's login. The result of the first that fails, else 0.
  int request(int user, bool login = false, const QORDirRealm* realm = nullptr) {
    if (realm == nullptr) realm = realm_.get();
    QORAuthMLocal authm(QORAccessProviderPtr{});
    QORSID sid;
    int rc = authm.getSID(&sid, nameOf(user, *realm));
    if (rc != qor_result::kOk || !login) return rc;
    QORToken token;
    rc = authm.authenticate(&token, nameOf(user, *realm), data_->password(user));
    if (rc == qor_result::kOk && !(token.userSid == sid)) return qor_result::kFailed;
    return rc;
  }

  // Binds of the reader (the service login) in a server's log.
  static int serviceBinds(const qor_test::SlapdServer& server) {
    const std::string log = server.log();
    const std::string bind = "BIND dn=\"" + server.readerDn() + "\" method=";
    int n = 0;
    for (size_t at = log.find(bind); at != std::string::npos; at = log.find(bind, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<LdifGenerator> data_;
  std::unique_ptr<qor_test::SlapdServer> first_;
  std::unique_ptr<qor_test::SlapdServer> second_;
  boost::shared_ptr<QORDirRealm> realm_;
  boost::shared_ptr<QORDirRealm> writerRealm_;
};

TEST_F(PooledDirectoryTest, RequestObjectsOneAfterAnotherReuseTheFirstOnesConnections) {
  configureRealm(first_->baseUrl());
  const int accepted = first_->connectionsAccepted();
  const int binds = serviceBinds(*first_);
  ASSERT_EQ(0, request(1, true));
  // One service connection and one for users' binds.
  EXPECT_EQ(accepted + 2, first_->connectionsAccepted());
  for (int user = 2; user < 6; ++user) ASSERT_EQ(0, request(user, true)) << user;
  EXPECT_EQ(accepted + 2, first_->connectionsAccepted()) << first_->log();
  EXPECT_EQ(binds + 1, serviceBinds(*first_));
  const QORDirectoryCounts now = counts();
  EXPECT_EQ(1u, now.directories) << "the writer's realm was asked nothing";
  EXPECT_EQ(1u, now.serviceIdle);
  EXPECT_EQ(1u, now.bindIdle);
  EXPECT_EQ(0u, now.serviceInUse + now.bindInUse);
}

// Request objects on several threads at once, over libldap: every answer right, and no more
// connections than the threads (each holds at most a service and a bind connection at a time).
TEST_F(PooledDirectoryTest, RequestObjectsOnManyThreadsShareThePoolsConnections) {
  configureRealm(first_->baseUrl());
  const int accepted = first_->connectionsAccepted();
  constexpr int kThreads = 6;
  constexpr int kRequests = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      QORAccessChecker::getClientContext().grantAll(true);
      QORToken::setCurrent(caller_);
      for (int n = 0; n < kRequests; ++n) {
        if (request(1 + (t + n) % 9, true) != 0) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_LE(first_->connectionsAccepted() - accepted, 2 * kThreads);
  const QORDirectoryCounts now = counts();
  EXPECT_EQ(0u, now.serviceInUse + now.bindInUse + now.waiting);
}

TEST_F(PooledDirectoryTest, AChangedStoredPasswordTakesEffectAtTheNextRequest) {
  configureRealm(first_->baseUrl());
  ASSERT_EQ(0, request(1));
  storePassword("not-the-reader-password");
  EXPECT_EQ(qor_result::kNotImplemented, request(1));
  EXPECT_NE(std::string::npos, getErrorMessage().find("refused the service login"))
      << getErrorMessage();
  storePassword(first_->readerPassword());
  EXPECT_EQ(0, request(1));
  EXPECT_EQ(1u, counts().directories) << "the registry keeps the directories of old passwords";
}

TEST_F(PooledDirectoryTest, AHungServerIsSkippedUntilItsBackoffEndsThenUsedAgain) {
  configureRealm(bothUrls());
  ASSERT_EQ(0, request(1, true));
  const int secondAccepted = second_->connectionsAccepted();

  first_->pause();
  // This one finds out: its connection's search times out and moves on to the second server.
  ASSERT_EQ(0, request(2));
  EXPECT_EQ(1u, counts().serversDown);
  // The next ones go straight to the second server, logins included, and so do the new
  // connections of another realm of those servers.
  for (int user = 3; user < 6; ++user) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, request(user, true)) << user;
    EXPECT_LT(secondsSince(start), kNoWaitBound) << user;
    start = Clock::now();
    EXPECT_EQ(0, request(user, true, writerRealm_.get())) << user;
    EXPECT_LT(secondsSince(start), kNoWaitBound) << "another realm's connection, user " << user;
  }
  EXPECT_GT(second_->connectionsAccepted(), secondAccepted);

  first_->resume();
  std::this_thread::sleep_for(kBackoff + std::chrono::milliseconds(200));
  const int firstAccepted = first_->connectionsAccepted();
  ASSERT_EQ(0, request(6));
  EXPECT_GT(first_->connectionsAccepted(), firstAccepted)
      << "the request after the back-off did not go back to the first server";
  EXPECT_EQ(0u, counts().serversDown);
}

// When every server is marked down the first is still asked, so a request never fails without
// asking anyone; the message names the servers it skipped and why.
TEST_F(PooledDirectoryTest, WithEveryServerDownTheFirstIsStillAskedAndTheSkippedOnesNamed) {
  qor_test::DeadPort one;
  qor_test::DeadPort two;
  configureRealm(one.url() + "/" + first_->suffix() + " " + two.url());
  ASSERT_EQ(qor_result::kNotImplemented, request(1));
  EXPECT_EQ(2u, counts().serversDown);
  ASSERT_EQ(qor_result::kNotImplemented, request(1));
  const std::string message = getErrorMessage();
  EXPECT_NE(std::string::npos, message.find(one.url() + ": Can't contact LDAP server")) << message;
  EXPECT_NE(std::string::npos,
            message.find(two.url() + ": not tried: it refused the connection 0 s ago, and is "
                                     "tried again in "))
      << message;
}

// The agent service's timer: probe retries the server in place of a request, and moves the
// idle connections back to it once it answers.
TEST_F(PooledDirectoryTest, TheProbeRetriesAHungServerSoThatNoRequestWaitsForIt) {
  configureRealm(bothUrls());
  first_->pause();
  ASSERT_EQ(0, request(1));  // finds the first server hung
  ASSERT_EQ(1u, counts().serversDown);

  std::this_thread::sleep_for(kBackoff + std::chrono::milliseconds(200));
  EXPECT_EQ(1, probeQORAuthDirectory()) << "still hung";
  // The probe found it hung again, so it stays skipped.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(0, request(2));
  EXPECT_LT(secondsSince(start), kNoWaitBound);

  first_->resume();
  std::this_thread::sleep_for(2 * kBackoff + std::chrono::milliseconds(200));
  EXPECT_EQ(0, probeQORAuthDirectory());
  EXPECT_EQ(0u, counts().serviceIdle) << "the connection on the second server was kept";
  const int firstAccepted = first_->connectionsAccepted();
  const int secondAccepted = second_->connectionsAccepted();
  start = Clock::now();
  EXPECT_EQ(0, request(3));
  EXPECT_LT(secondsSince(start), kNoWaitBound);
  EXPECT_GT(first_->connectionsAccepted(), firstAccepted);
  EXPECT_EQ(secondAccepted, second_->connectionsAccepted());
}

}  // namespace
