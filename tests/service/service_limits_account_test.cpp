// The service on a shared machine: requests that HTTP or the resources cannot take get a clear
// answer (and the connection closed where HTTP says so) while the service keeps serving; past a
// limit the answer is immediate; a slow client holds neither a worker nor the others; many
// clients at once each get the answer qorauth gives in-process; descriptors do not grow; out of
// descriptors, the service says so without spinning and serves again once they are back.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/hung_directory.h"
#include "tests/service/service_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ServiceLimits : public ServiceTest {};

TEST_F(ServiceLimits, BadRequestsGetClearAnswersAndTheServiceKeepsServing) {
  startService({"--max-body", "1024"});
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    const char* says;
    bool closes;
  };
  const std::string big(2000, 'x');
  const std::vector<Case> cases = {
      {"body past its limit",
       httpRequest("POST", "/v1/authenticate", "{\"name\": \"" + big + "\"}"), 413,
       "larger than 1024 bytes", true},
      {"header past its limit",
       "GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       431, "larger than", true},
      {"no HTTP at all", "HELLO THERE\r\n\r\n", 400, "malformed HTTP request", true},
      {"a broken header line", "GET /v1/health HTTP/1.1\r\nno colon here\r\n\r\n", 400,
       "malformed", true},
      {"unknown path", httpRequest("GET", "/v1/nothing"), 404, "no resource", false},
      {"outside /v1/", httpRequest("GET", "/"), 404, "under /v1/", false},
      {"unknown method", httpRequest("PUT", "/v1/realms"), 405, "GET, POST", false},
      {"not JSON", httpRequest("POST", "/v1/authenticate", "{\"name\": "), 400, "not JSON",
       false},
      {"unknown field", httpRequest("GET", "/v1/sid?name=x&colour=red"), 400,
       "unknown field 'colour'", false},
      {"password in the query", httpRequest("GET", "/v1/sid?name=jdoe&password=p"), 400,
       "unknown field 'password'", false},
      {"a body on GET", httpRequest("GET", "/v1/sid?name=x", "{}"), 400, "in the query", false},
      {"a form body",
       "POST /v1/authenticate HTTP/1.1\r\nHost: x\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\nname=x",
       400, "must be application/json", false},
      {"no password", httpRequest("POST", "/v1/authenticate", "{\"name\": \"jdoe\"}"), 400,
       "needs the password", false},
      {"a password it does not take",
       httpRequest("POST", "/v1/groups", "{\"name\": \"g\", \"password\": \"p\"}"), 400,
       "takes no password", false},
  };
  for (const Case& c : cases) {
    HttpConnection connection;
    ASSERT_TRUE(connection.connect(service_.socket));
    ASSERT_TRUE(connection.send(c.bytes) || c.closes) << c.what;
    const HttpResponse reply = connection.read();
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.says), std::string::npos) << c.what << ": " << reply.body;
    EXPECT_NE(reply.body.find("\"result\": -1"), std::string::npos) << c.what;
    if (c.closes) {
      EXPECT_FALSE(reply.keepAlive) << c.what;
      EXPECT_TRUE(connection.closedByPeer()) << c.what;
    } else {
      // The connection stays for the next request.
      ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/health"))) << c.what;
      EXPECT_EQ(connection.read().status, 200) << c.what;
    }
  }
  // A request cut off in its body, and one cut off in its header: nobody to answer, no harm.
  for (const std::string& cut : {std::string("POST /v1/authenticate HTTP/1.1\r\nHost: x\r\n"
                                             "Content-Length: 100\r\n\r\n{\"name\""),
                                 std::string("GET /v1/sid?name=jdoe HTTP/1.1\r\nHo")}) {
    HttpConnection connection;
    ASSERT_TRUE(connection.connect(service_.socket));
    ASSERT_TRUE(connection.send(cut));
    connection.close();
  }
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
  EXPECT_EQ(get("/v1/health").status, 200);
}

TEST_F(ServiceLimits, ASlowClientHoldsNeitherAWorkerNorTheOthers) {
  startService({"--max-workers", "1", "--receive-timeout", "2"});
  const std::string request = httpRequest("GET", "/v1/sid?name=jdoe", "", false);
  std::atomic<bool> slowClosed{false};
  std::atomic<long long> slowLasted{0};
  std::thread slow([&] {
    HttpConnection connection;
    if (!connection.connect(service_.socket)) return;
    const Clock::time_point start = Clock::now();
    // One byte every 100 ms: it would take seconds longer than the service waits.
    for (char c : request) {
      if (!connection.send(std::string(1, c))) break;
      pollfd p = {connection.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) > 0) break;  // the service has spoken (closed it)
    }
    slowClosed = connection.closedByPeer(10000);
    slowLasted = msSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    const Clock::time_point start = Clock::now();
    const HttpResponse reply = get("/v1/sid?name=jdoe");
    EXPECT_EQ(reply.status, 200);
    // Generous: a request takes a few milliseconds; the slow client must not be in its way.
    EXPECT_LT(msSince(start), 1500) << "request " << i;
  }
  slow.join();
  EXPECT_TRUE(slowClosed);
  EXPECT_LT(slowLasted.load(), 6000);
}

// A client that sends many requests and reads their answers only later gets every answer whole
// and in its request's order, also once the answers waiting for it are more than its socket
// holds: the first is written by the worker that made it, those behind answers still unread by
// the connection's I/O thread, which waits for the client to read.
TEST_F(ServiceLimits, AClientThatReadsLateGetsEveryAnswerWholeAndInOrder) {
  startService();
  const std::vector<std::string> targets = {"/v1/sid?name=jdoe", "/v1/users?allAttrs=true",
                                            "/v1/sid?name=alice", "/v1/groups?allAttrs=true"};
  std::vector<std::string> expected;
  for (const std::string& target : targets) {
    const HttpResponse alone = get(target);
    ASSERT_EQ(alone.status, 200) << target;
    expected.push_back(alone.body);
  }
  HttpConnection connection;
  ASSERT_TRUE(connection.connect(service_.socket));
  constexpr size_t kRequests = 120;  // some 430 KB of answers
  for (size_t i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(connection.send(httpRequest("GET", targets[i % targets.size()])));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answers pile up meanwhile
  for (size_t i = 0; i < kRequests; ++i) {
    const HttpResponse reply = connection.read(10000);
    ASSERT_EQ(reply.status, 200) << "answer " << i;
    ASSERT_EQ(reply.body, expected[i % targets.size()]) << "answer " << i;
  }
}

TEST_F(ServiceLimits, AnIdleConnectionGoesAfterTheKeepAliveTime) {
  startService({"--keep-alive", "1"});
  HttpConnection connection;
  ASSERT_TRUE(connection.connect(service_.socket));
  ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/health")));
  ASSERT_EQ(connection.read().status, 200);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(connection.closedByPeer(10000));
  EXPECT_GE(msSince(start), 800);
  EXPECT_LT(msSince(start), 5000);
}

// A connection has one deadline that each phase moves; each phase still ends at its own time,
// whatever the phase before it left: a request cut off after an idle pause at the receive time
// from its first byte (not the keep-alive time of the pause), the linger after a closing answer
// at its second (shorter than either). The cases run side by side.
TEST_F(ServiceLimits, EachPhaseEndsAtItsOwnTimeWhateverThePhaseBefore) {
  startService({"--receive-timeout", "3", "--keep-alive", "8"});
  struct Case {
    const char* what;
    bool closingAnswer;  // the answer says the connection closes (the linger follows)
    int pauseMs;         // after the answer, before half a request
    long long least, most;  // ms from the end of the pause to the service's close
  };
  const std::vector<Case> cases = {
      {"half a request after an idle pause", false, 1500, 2700, 5000},
      {"the linger after a closing answer", true, 0, 700, 2500},
  };
  std::vector<long long> lasted(cases.size(), -1);
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      const Case& c = cases[i];
      HttpConnection connection;
      if (!connection.connect(service_.socket) ||
          !connection.send(httpRequest("GET", "/v1/health", "", !c.closingAnswer)) ||
          connection.read().status != 200) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      const Clock::time_point start = Clock::now();
      // The linger reads what comes and drops it; once the service has closed, a send fails.
      for (int sent = 0; sent < 200; ++sent) {
        if (!connection.send(sent == 0 ? std::string("GET /v1/health HTTP/1.1\r\nHo")
                                       : std::string("x"))) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      lasted[i] = msSince(start);
    });
  }
  for (auto& run : runs) run.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_GE(lasted[i], cases[i].least) << cases[i].what;
    EXPECT_LE(lasted[i], cases[i].most) << cases[i].what;
  }
}

// A request that outlasts the connection's timer (a directory that does not answer): its reply,
// written by the worker with no word to the I/O thread, still starts the keep-alive time.
TEST_F(ServiceLimits, AfterARequestLongerThanTheKeepAliveTheConnectionStillGoesInTime) {
  HungDirectory hung;
  ASSERT_GT(hung.port(), 0);
  startService({"--keep-alive", "1"}, {"QOR_LDAP_TIMEOUT=2", "QOR_LDAP_NETWORK_TIMEOUT=2"});
  const HttpResponse added = call(
      "POST", "/v1/realms", "{\"name\": \"Hung\", \"directory\": \"" + hung.url() + "\", \"number\": 0}");
  std::smatch id;
  const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  ASSERT_TRUE(std::regex_search(added.body, id, pattern)) << added.body;
  HttpConnection connection;
  ASSERT_TRUE(connection.connect(service_.socket));
  ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/sid?name=x&realm=" + id.str())));
  const HttpResponse late = connection.read(20000);
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_TRUE(late.keepAlive);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(connection.closedByPeer(10000));
  EXPECT_GE(msSince(start), 700);
  EXPECT_LT(msSince(start), 5000);
}

TEST_F(ServiceLimits, PastALimitTheAnswerIsImmediate) {
  HungDirectory hung;
  ASSERT_GT(hung.port(), 0);
  startService({"--max-connections", "3", "--max-requests-per-uid", "1"},
               {"QOR_LDAP_TIMEOUT=3", "QOR_LDAP_NETWORK_TIMEOUT=3"});
  const HttpResponse added = call(
      "POST", "/v1/realms", "{\"name\": \"Hung\", \"directory\": \"" + hung.url() + "\", \"number\": 0}");
  std::smatch id;
  const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  ASSERT_TRUE(std::regex_search(added.body, id, pattern)) << added.body;

  // One request of root in flight (the directory never answers); root's second is refused.
  HttpConnection inFlight;
  ASSERT_TRUE(inFlight.connect(service_.socket));
  ASSERT_TRUE(inFlight.send(httpRequest("GET", "/v1/sid?name=x&realm=" + id.str(), "", false)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Clock::time_point start = Clock::now();
  const HttpResponse refused = get("/v1/health");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers.count("retry-after"), 1u);
  EXPECT_LT(msSince(start), 1000);

  // Three connections are open now (the one in flight and two idle): a fourth is turned away.
  HttpConnection idle;
  ASSERT_TRUE(idle.connect(service_.socket));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpConnection idle2;
  ASSERT_TRUE(idle2.connect(service_.socket));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HttpConnection extra;
  ASSERT_TRUE(extra.connect(service_.socket));
  start = Clock::now();
  const HttpResponse full = extra.read(5000);
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.headers.count("retry-after"), 1u);
  EXPECT_TRUE(extra.closedByPeer(5000));
  EXPECT_LT(msSince(start), 1000);

  // The request in flight still gets its answer: the directory did not answer in time.
  const HttpResponse late = inFlight.read(20000);
  EXPECT_EQ(late.status, 504) << late.body;
}

// The highest descriptor a process holds.
int highestDescriptor(pid_t pid) {
  int highest = -1;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// User and system time of a process, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return user + system;
}

// A connection the service cannot accept stays readable on its listening socket: taken for a
// socket with nothing more to accept, it would be a loop that takes a core.
TEST_F(ServiceLimits, OutOfDescriptorsItSaysSoWithoutSpinningAndServesOnceTheyAreBack) {
  startService();
  ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);
  rlimit before{};
  ASSERT_EQ(prlimit(service_.pid, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(highestDescriptor(service_.pid) + 1);
  ASSERT_EQ(prlimit(service_.pid, RLIMIT_NOFILE, &none, nullptr), 0);
  // Free numbers below the limit take a few; the rest wait in the socket's queue.
  std::vector<HttpConnection> waiting(8);
  for (HttpConnection& connection : waiting) {
    ASSERT_TRUE(connection.connect(service_.socket));
    ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/sid?name=jdoe", "", false)));
  }
  for (int i = 0; i < 100 && service_.log().find("accept failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(service_.log().find("qorauthd: accept failed: Too many open files"),
            std::string::npos);
  const long long ticksBefore = cpuTicks(service_.pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A generous bound: a spinning accept takes all of the half second (50 ticks).
  EXPECT_LT(cpuTicks(service_.pid) - ticksBefore, 20);
  ASSERT_EQ(prlimit(service_.pid, RLIMIT_NOFILE, &before, nullptr), 0);
  for (HttpConnection& connection : waiting) EXPECT_EQ(connection.read().status, 200);
  EXPECT_EQ(get("/v1/sid?name=jdoe").status, 200);
}

TEST_F(ServiceLimits, DescriptorsStayWhereTheyWereAfterThousandsOfConnections) {
  startService();
  ASSERT_EQ(get("/v1/sid?name=jdoe").status, 200);
  // The service closes that connection a moment after the client: counted once it has.
  size_t before = service_.descriptors();
  for (int still = 0, i = 0; still < 4 && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const size_t now = service_.descriptors();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  for (int i = 0; i < 3000; ++i) {
    HttpConnection connection;
    ASSERT_TRUE(connection.connect(service_.socket)) << i;
    switch (i % 3) {
      case 0:  // a whole request, answered
        ASSERT_TRUE(connection.send(httpRequest("GET", "/v1/sid?name=jdoe", "", false)));
        ASSERT_EQ(connection.read().status, 200) << i;
        break;
      case 1:  // half a request, then gone
        connection.send("GET /v1/sid?na");
        break;
      default:  // connected and gone
        break;
    }
  }
  size_t after = 0;
  for (int i = 0; i < 100 && (after = service_.descriptors()) > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after, before);
}

// 64 clients at once, each a few hundred mixed requests on one connection: every answer is the
// one qorauth gives in-process.
TEST_F(ServiceLimits, SixtyFourClientsAtOnceEachGetTheInProcessAnswer) {
  // Its wrong passwords are load, not guesses: the throttle's lock and delays are out of reach.
  startService({"--lock-failures", "1000000", "--failure-delay", "0"});
  struct Request {
    std::string method, target, body;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  std::vector<Request> mix = {
      {"GET", "/v1/sid?name=jdoe", "", {"sid", "jdoe"}, "", ""},
      {"GET", "/v1/sid?name=nosuch", "", {"sid", "nosuch"}, "", ""},
      {"GET", "/v1/name?sid=S-1-22-2-1101", "", {"name", "S-1-22-2-1101"}, "", ""},
      {"GET", "/v1/users?name=alice&allAttrs=true", "", {"users", "alice", "--all-attrs"}, "", ""},
      {"GET", "/v1/groups?allAttrs=true", "", {"groups", "--all-attrs"}, "", ""},
      {"GET", "/v1/users?match=name%3Dj*", "", {"users", "--match", "name=j*"}, "", ""},
      {"GET", "/v1/realms", "", {"realms", "list"}, "", ""},
      {"GET", "/v1/users?attrs=bogus", "", {"users", "--attrs", "bogus"}, "", ""},
      {"POST", "/v1/authenticate", R"({"name": "jdoe", "password": "jdoe-secret"})",
       {"authenticate", "jdoe", "--password-stdin"}, "jdoe-secret\n", ""},
      {"POST", "/v1/authenticate", R"({"name": "alice", "realm": "system", "password": "x"})",
       {"authenticate", "alice", "--realm", "system", "--password-stdin"}, "x\n", ""},
  };
  for (Request& r : mix) {
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "--json");
    r.expected = local(args, r.input).out;
    ASSERT_FALSE(r.expected.empty()) << r.target;
    // Once alone first: nss_wrapper, which stands for the account database here, reads its
    // files on first use without a lock, so that threads that meet that first reading see an
    // empty database. The C library's own NSS has no such moment.
    EXPECT_EQ(call(r.method, r.target, r.body).body, r.expected) << r.target;
  }
  constexpr int kClients = 64;
  constexpr int kRequestsEach = 250;
  std::atomic<int> answered{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection;
      for (int i = 0; i < kRequestsEach; ++i) {
        const Request& r = mix[static_cast<size_t>(c * 7 + i * 3) % mix.size()];
        if ((connection.fd() < 0 || i % 50 == 0) && !connection.connect(service_.socket)) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          failures.push_back("cannot connect");
          return;
        }
        HttpResponse reply;
        if (connection.send(httpRequest(r.method, r.target, r.body))) reply = connection.read();
        if (reply.body != r.expected) {
          std::lock_guard<std::mutex> lock(failuresMutex);
          failures.push_back(r.target + " answered " + std::to_string(reply.status) + ": " +
                             reply.body.substr(0, 200));

          connection.close();
          continue;
        }
        ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  std::map<std::string, int> kinds;
  for (const std::string& f : failures) ++kinds[f.substr(0, f.find(' '))];
  std::string summary;
  for (const auto& k : kinds) summary += " " + k.first + " x" + std::to_string(k.second);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures:" << summary << "; the first: "
                                << (failures.empty() ? "" : failures.front());
}

}  // namespace
