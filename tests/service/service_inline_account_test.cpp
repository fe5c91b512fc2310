// Requests answered on the I/O thread that read them: the same reply bytes, rights and log
// lines as a worker gives, counted on /metrics; whatever may block still goes to a worker. Two
// services over the same accounts and rights: one that answers system-realm lookups inline
// (its accounts are nss_wrapper's files) and one told that they are not (--system-accounts
// other) and without directory realms, which hands every request to its workers.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"

namespace {

// The request lines of a service's log, without what differs from run to run (the client's
// pid, the time taken).
std::vector<std::string> requestLines(const std::string& log) {
  std::vector<std::string> lines;
  const std::regex line("request uid=([0-9]+) pid=[0-9]+ (.*) duration_ms=[0-9.]+");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    lines.push_back("uid=" + (*it)[1].str() + " " + (*it)[2].str());
  }
  return lines;
}

class ServiceInline : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    workerFolder_ = folder_ + "/workers";
    std::filesystem::create_directory(workerFolder_);
    std::string why;
    ASSERT_TRUE(workers_.start(workerFolder_, {"--system-accounts", "other"}, {}, &why)) << why;
  }

  std::string workerFolder_;
  ServiceProcess workers_;
};

struct Case {
  std::string target;
  bool inlineAnswer;  // answered without a worker where the accounts are files
};

// Root's lookups of the system realm, a request refused before it ran, and what stays with the
// workers (a listing, a login, the health report): replies byte for byte, log lines and counts.
TEST_F(ServiceInline, AnswersLikeAWorkerAndHandsOverWhatMayBlock) {
  const std::vector<Case> cases = {
      {"/v1/sid?name=jdoe", true},
      {"/v1/sid?name=nosuch", true},
      {"/v1/users?name=alice", true},
      {"/v1/groups?name=audio", true},
      {"/v1/name?sid=S-1-22-1-1000&realm=00000000-0000-0000-0000-000000000010", true},
      {"/v1/name?sid=S-1-22-1-1000", true},
      {"/v1/token?sid=S-1-22-1-1000", true},
      {"/v1/sid?nosuchfield=1", true},
      {"/v1/users", false},
      {"/v1/health", false},
  };
  long expected = answeredInline(service_.socket);
  ASSERT_GE(expected, 0);
  for (const Case& c : cases) {
    const HttpResponse here = get(c.target);
    const HttpResponse there = fetch(workers_.socket, "GET", c.target);
    EXPECT_NE(here.status, 0) << c.target;
    EXPECT_EQ(here.status, there.status) << c.target;
    EXPECT_EQ(here.headers, there.headers) << c.target;
    EXPECT_EQ(here.body, there.body) << c.target;
    expected += c.inlineAnswer ? 1 : 0;  // a scrape is a worker's: it counts nothing
    EXPECT_EQ(answeredInline(service_.socket), expected) << c.target;
  }
  const HttpResponse login = call("POST", "/v1/authenticate",
                                  R"({"name": "jdoe", "password": "jdoe-secret"})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(answeredInline(service_.socket), expected);
  EXPECT_EQ(answeredInline(workers_.socket), 0);

  // The same lines, metrics scrapes and the login aside.
  std::vector<std::string> here, there;
  const auto requestsOf = [](const std::string& log) {
    std::vector<std::string> kept;
    for (const std::string& l : requestLines(log)) {
      if (l.find("command=\"metrics\"") == std::string::npos &&
          l.find("command=\"authenticate\"") == std::string::npos) {
        kept.push_back(l);
      }
    }
    return kept;
  };
  here = requestsOf(service_.log());
  there = requestsOf(workers_.log());
  EXPECT_EQ(here.size(), cases.size());
  EXPECT_EQ(here, there);
}

// A client of another uid is resolved and checked inline as on a worker: its granted lookup
// answered, the rest refused with the right it lacks.
TEST_F(ServiceInline, AClientWithoutTheRightIsRefusedInlineAsOnAWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uid 1000";
  const std::string setpriv = qor_test::findProgram("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
  const auto asJdoe = [&](const std::string& socket, const std::string& target) {
    qor_test::RunOptions options;
    options.unsetEnv = {"LD_PRELOAD"};
    return qor_test::runProcess({setpriv, "--reuid", "1000", "--regid", "100", "--clear-groups",
                                 "curl", "-s", "-i", "--unix-socket", socket,
                                 "http://localhost" + target},
                                options)
        .out;
  };
  const long before = answeredInline(service_.socket);
  const std::string refused = asJdoe(service_.socket, "/v1/sid?name=jdoe");
  EXPECT_NE(refused.find("\"result\": 414"), std::string::npos) << refused;
  EXPECT_EQ(refused, asJdoe(workers_.socket, "/v1/sid?name=jdoe"));
  EXPECT_EQ(answeredInline(service_.socket), before + 1);

  // Granted, the same lookup is answered (the grant is in service once the reload ran).
  for (const ServiceProcess* s : {&service_, &workers_}) {
    grant(s->config, "jdoe", {45});
    s->signal(SIGHUP);
  }
  std::string granted;
  for (int i = 0; i < 100; ++i) {
    granted = asJdoe(service_.socket, "/v1/sid?name=jdoe");
    if (granted.find("\"result\": 0") != std::string::npos &&
        asJdoe(workers_.socket, "/v1/sid?name=jdoe") == granted) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(granted.find("S-1-22-1-1000"), std::string::npos) << granted;
  EXPECT_EQ(granted, asJdoe(workers_.socket, "/v1/sid?name=jdoe"));
}

}  // namespace
