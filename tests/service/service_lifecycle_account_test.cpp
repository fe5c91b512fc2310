// The service's life: SIGHUP reads the configuration again (an outside edit is picked up; a
// file that no longer loads leaves the last good configuration in service, and the log says
// why); SIGTERM stops accepting, lets the request in flight finish (a reply held back goes at
// once) and ends with exit 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/hung_directory.h"
#include "tests/service/service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class ServiceLifecycle : public ServiceTest {
 protected:
  // Waits (bounded) until the service's realm list holds `text`, or no longer does.
  bool realmsShow(const std::string& text, bool shown) {
    for (int i = 0; i < 200; ++i) {
      const bool holds = get("/v1/realms").body.find(text) != std::string::npos;
      if (holds == shown) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool logShows(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (service_.log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(ServiceLifecycle, SighupPicksUpAnOutsideEditAndKeepsTheLastGoodConfiguration) {
  startService({"--no-watch"});
  const qor_test::ProcessResult added = local({"realms", "add", "--name", "OutsideEdit",
                                               "--directory", "ldap://127.0.0.1:9/dc=x",
                                               "--number", "0"});
  ASSERT_EQ(added.status, 0) << added.describe();
  // The service serves the configuration it read, until it is told to read it again.
  EXPECT_EQ(get("/v1/realms").body.find("OutsideEdit"), std::string::npos);
  service_.signal(SIGHUP);
  EXPECT_TRUE(realmsShow("OutsideEdit", true));
  EXPECT_EQ(get("/v1/realms").body, local({"--json", "realms", "list"}).out);

  std::ofstream(service_.config, std::ios::trunc) << "<qor-message><e tag=";
  service_.signal(SIGHUP);
  EXPECT_TRUE(logShows("the last good configuration stays in service")) << service_.log();
  EXPECT_NE(get("/v1/realms").body.find("OutsideEdit"), std::string::npos);
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
}

// Without a signal: the folder is watched, so that an edit by anyone else is in service soon
// after, whether it replaces the file (qorauth's safe replacement renames a new file over it)
// or rewrites it in place (an editor).
TEST_F(ServiceLifecycle, AnOutsideEditIsPickedUpWithoutASignal) {
  startService();
  const qor_test::ProcessResult added = local({"realms", "add", "--name", "Replaced",
                                               "--directory", "ldap://127.0.0.1:9/dc=x",
                                               "--number", "0"});
  ASSERT_EQ(added.status, 0) << added.describe();
  EXPECT_TRUE(realmsShow("Replaced", true)) << service_.log();

  std::ifstream in(service_.config);
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  xml.replace(xml.find(">Replaced<"), 10, ">InPlace<");
  std::ofstream(service_.config, std::ios::trunc) << xml;
  EXPECT_TRUE(realmsShow("InPlace", true)) << service_.log();
  EXPECT_EQ(get("/v1/realms").body, local({"--json", "realms", "list"}).out);
}

TEST_F(ServiceLifecycle, SigtermLetsTheRequestInFlightFinishAndEndsWithExitZero) {
  HungDirectory hung;
  ASSERT_GT(hung.port(), 0);
  startService({"--drain-timeout", "20"}, {"QOR_LDAP_TIMEOUT=2", "QOR_LDAP_NETWORK_TIMEOUT=2"});
  const HttpResponse added = call(
      "POST", "/v1/realms",
      "{\"name\": \"Hung\", \"directory\": \"" + hung.url() + "\", \"number\": 0}");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(
      added.body, id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << added.body;
  HttpConnection idle;
  ASSERT_TRUE(idle.connect(service_.socket));
  HttpConnection inFlight;
  ASSERT_TRUE(inFlight.connect(service_.socket));
  ASSERT_TRUE(inFlight.send(httpRequest("GET", "/v1/sid?name=x&realm=" + id.str())));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const Clock::time_point stop = Clock::now();
  service_.signal(SIGTERM);
  // Idle connections go at once; nobody new gets in.
  EXPECT_TRUE(idle.closedByPeer(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpConnection late;
  EXPECT_FALSE(late.connect(service_.socket) &&
               late.send(httpRequest("GET", "/v1/health", "", false)) && late.read(2000).status);
  // The request in flight gets its answer, with the connection closed after it.
  const HttpResponse answer = inFlight.read(20000);
  EXPECT_EQ(answer.status, 504) << answer.body;
  EXPECT_FALSE(answer.keepAlive);
  EXPECT_EQ(service_.wait(20000), 0) << service_.log();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - stop).count(), 15);
  EXPECT_FALSE(std::filesystem::exists(service_.socket));
}

// A drain while requests come and go: most small replies are written by the worker that made
// them, and the drain may begin at any moment of one. Every client gets whole answers until the
// one that says the connection closes, then the close; the service learns that the last request
// is done and ends at once, with exit 0.
TEST_F(ServiceLifecycle, SigtermAmidSmallRepliesClosesEachConnectionAfterAWholeAnswer) {
  startService({"--drain-timeout", "20"});
  const std::string expected = get("/v1/sid?name=jdoe").body;
  ASSERT_FALSE(expected.empty());
  constexpr int kClients = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection;
      if (!connection.connect(service_.socket)) return;
      while (!stop) {
        if (!connection.send(httpRequest("GET", "/v1/sid?name=jdoe"))) return;
        const HttpResponse reply = connection.read(10000);
        if (reply.status == 0) return;  // closed before this request was read: no answer due
        if (reply.status != 200 || reply.body != expected) {
          faults[c] = "answer " + std::to_string(reply.status) + ": " + reply.body.substr(0, 100);
          return;
        }
        ++answered;
        if (!reply.keepAlive) {
          if (!connection.closedByPeer(5000)) faults[c] = "open after a closing answer";
          return;
        }
      }
    });
  }
  for (int i = 0; i < 100 && answered < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Clock::time_point stopAt = Clock::now();
  service_.signal(SIGTERM);
  const int status = service_.wait(20000);
  const auto took = Clock::now() - stopAt;
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(status, 0) << service_.log();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5)
      << "the drain waited for a request that was done";
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
}

// A failed login's answer is held back on its connection; a drain answers it at once.
TEST_F(ServiceLifecycle, SigtermAnswersALoginHeldBackAtOnce) {
  startService({"--failure-delay", "8", "--drain-timeout", "20"});
  HttpConnection connection;
  ASSERT_TRUE(connection.connect(service_.socket));
  ASSERT_TRUE(connection.send(httpRequest(
      "POST", "/v1/authenticate", R"({"name": "jdoe", "realm": "system", "password": "wrong"})")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Clock::time_point stop = Clock::now();
  service_.signal(SIGTERM);
  const HttpResponse answer = connection.read(20000);
  EXPECT_EQ(answer.status, 401) << answer.body;
  EXPECT_FALSE(answer.keepAlive);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop).count(),
            4000);
  EXPECT_EQ(service_.wait(20000), 0) << service_.log();
}

// Killed in the middle of realm edits, the service leaves a whole configuration and a stale
// socket behind; started again, it replaces the socket and serves what was stored.
TEST_F(ServiceLifecycle, KilledDuringRealmEditsItComesBackWithAWholeConfiguration) {
  startService();
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (int i = 0; !stop && i < 2000; ++i) {
      call("POST", "/v1/realms",
           "{\"name\": \"R" + std::to_string(i) +
               "\", \"directory\": \"ldap://127.0.0.1:9/dc=x\", \"number\": 0}");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  service_.signal(SIGKILL);
  EXPECT_EQ(service_.wait(), -1);
  stop = true;
  editor.join();
  ASSERT_TRUE(std::filesystem::exists(service_.socket));  // left behind by the killed one

  const qor_test::ProcessResult stored = local({"--json", "realms", "list"});
  ASSERT_EQ(stored.status, 0) << stored.describe();
  startService();
  EXPECT_EQ(get("/v1/realms").body, stored.out);
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
}

// The socket is open to every user (what each may do is decided per request), its missing
// folders are made 0755, and a second service never takes a socket that a live one answers on.
TEST_F(ServiceLifecycle, TheSocketIsEveryonesAndNeverTakenFromALiveService) {
  const std::string nested = folder_ + "/run/qor-agent";
  startService({"--socket", nested + "/auth.sock"});
  struct stat st {};
  ASSERT_EQ(stat((nested + "/auth.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The first answers on the socket at once, so the second's start is seen by its end.
  ServiceProcess second;
  std::string why;
  if (second.start(folder_, {"--socket", nested + "/auth.sock"}, {}, &why)) {
    EXPECT_EQ(second.wait(20000), 1);
    why = second.log();
  }
  EXPECT_NE(why.find("another service answers at " + nested + "/auth.sock"), std::string::npos)
      << why;
  HttpConnection still;
  ASSERT_TRUE(still.connect(nested + "/auth.sock"));
  ASSERT_TRUE(still.send(httpRequest("GET", "/v1/health", "", false)));
  EXPECT_EQ(still.read().status, 200);
}

TEST_F(ServiceLifecycle, AStateFolderOthersCouldReadStopsTheStartSayingWhy) {
  const std::string state = folder_ + "/open-state";
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(chmod(state.c_str(), 0755), 0);
  ServiceProcess refused;
  std::string why;
  EXPECT_FALSE(refused.start(folder_, {"--state", state}, {}, &why));
  EXPECT_NE(why.find("the state folder " + state + " is open to group or others"),
            std::string::npos)
      << why;
}

}  // namespace
