// A directory realm through the service: requests of many clients at once against a private
// slapd, each answered as qorauth answers in-process. The directory back end runs on several
// workers at once here, each request object with connections of its own, which the registry
// keeps for the next requests and /metrics counts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/metrics_parser.h"
#include "tests/service/service_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

class ServiceDirectory : public ServiceTest {};

TEST_F(ServiceDirectory, RequestsOfManyClientsAtOnceGetTheInProcessAnswers) {
  // libldap looks up the host's own name: the fixture's hosts file answers it.
  const char* fixtures = std::getenv("QOR_FIXTURES");
  ASSERT_NE(fixtures, nullptr);
  setenv("NSS_WRAPPER_HOSTS", (std::string(fixtures) + "/hosts").c_str(), 1);
  qor_test::LdifOptions data;
  data.users = 40;
  data.groups = 8;
  qor_test::LdifGenerator ldif(data);
  qor_test::SlapdOptions options;
  options.ldif = ldif.ldif();
  qor_test::SlapdServer slapd(options);
  slapd.start();
  // Its wrong passwords are load, not guesses: the throttle's lock and delays are out of reach.
  startService({"--lock-failures", "1000000", "--failure-delay", "0"});

  // The realm is added through the service, with the login's password in the body.
  const HttpResponse added =
      call("POST", "/v1/realms",
           "{\"name\": \"Corp\", \"directory\": \"" + slapd.baseUrl() +
               "\", \"number\": 0, \"login\": \"" + slapd.readerDn() + "\", \"password\": \"" +
               slapd.readerPassword() + "\"}");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      added.body, found,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << added.body;
  const std::string realm = found.str();

  struct Request {
    std::string method, target, body;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  std::vector<Request> mix;
  for (int i : {0, 3, 17, 39}) {
    const std::string user = qor_test::LdifGenerator::userName(i);
    mix.push_back({"GET", "/v1/sid?name=" + user + "&realm=" + realm, "",
                   {"sid", user, "--realm", realm}, "", ""});
    mix.push_back({"POST", "/v1/authenticate",
                   "{\"name\": \"" + user + "\", \"realm\": \"" + realm + "\", \"password\": \"" +
                       ldif.password(i) + "\"}",
                   {"authenticate", user, "--realm", realm, "--password-stdin"},
                   ldif.password(i) + "\n", ""});
  }
  mix.push_back({"GET", "/v1/users?name=user00005&attrs=cn&realm=" + realm, "",
                 {"users", "user00005", "--attrs", "cn", "--realm", realm}, "", ""});
  mix.push_back({"GET", "/v1/groups?realm=" + realm, "", {"groups", "--realm", realm}, "", ""});
  mix.push_back({"POST", "/v1/authenticate",
                 "{\"name\": \"user00001\", \"realm\": \"" + realm + "\", \"password\": \"no\"}",
                 {"authenticate", "user00001", "--realm", realm, "--password-stdin"}, "no\n", ""});
  for (Request& r : mix) {
    std::vector<std::string> args = r.args;
    args.insert(args.begin(), "--json");
    r.expected = local(args, r.input).out;
    ASSERT_NE(r.expected.find("\"result\""), std::string::npos) << r.target;
    EXPECT_EQ(call(r.method, r.target, r.body).body, r.expected) << r.target;
  }

  constexpr int kClients = 16;
  constexpr int kRequestsEach = 40;
  std::atomic<int> answered{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      HttpConnection connection;
      if (!connection.connect(service_.socket)) return;
      for (int i = 0; i < kRequestsEach; ++i) {
        const Request& r = mix[static_cast<size_t>(c * 5 + i) % mix.size()];
        HttpResponse reply;
        if (connection.send(httpRequest(r.method, r.target, r.body))) reply = connection.read();
        if (reply.body == r.expected) {
          ++answered;
          continue;
        }
        std::lock_guard<std::mutex> lock(failuresMutex);
        failures.push_back(r.target + " answered " + std::to_string(reply.status) + ": " +
                           reply.body.substr(0, 300));
        connection.connect(service_.socket);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: "
                                << (failures.empty() ? "" : failures.front());
  EXPECT_NE(get("/v1/health").body.find("\"answers\": true"), std::string::npos);

  // The connections are the registry's, kept for the next requests, and /metrics counts them.
  MetricFamilies page;
  std::string error;
  ASSERT_TRUE(parseMetricsPage(get("/metrics").body, &page, &error)) << error;
  EXPECT_EQ(metricValue(page, "qorauthd_directories"), 1);
  EXPECT_GE(metricValue(page, "qorauthd_directory_connections",
                        {{"kind", "service"}, {"state", "idle"}}),
            1);
  EXPECT_EQ(metricValue(page, "qorauthd_directory_connections",
                        {{"kind", "service"}, {"state", "in_use"}}),
            0);
  EXPECT_EQ(metricValue(page, "qorauthd_directory_requests_waiting"), 0);
  EXPECT_EQ(metricValue(page, "qorauthd_directory_servers_down"), 0);

  // The service binds with a password that another process set (qorauth in-process): its
  // configuration watch tells protected storage of the change, whose files a request no longer
  // looks at. Seen once the watch has read the event: the bound is generous.
  const std::string lookup = "/v1/sid?name=user00003&realm=" + realm;
  const std::string boundAnswer = get(lookup).body;
  ASSERT_NE(boundAnswer.find("\"result\": 0"), std::string::npos) << boundAnswer;
  const auto setPassword = [&](const std::string& password) {
    const qor_test::ProcessResult set =
        local({"realms", "set", realm, "--password-stdin"}, password + "\n");
    ASSERT_EQ(set.status, 0) << set.out << set.err;
  };
  // The cache's answer would hide the directory's: each lookup asks after a flush.
  const auto lookUp = [&] {
    EXPECT_EQ(call("DELETE", "/v1/cache?realm=" + realm, "").status, 200);
    return get(lookup).body;
  };
  const auto answers = [&](bool asBefore) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((lookUp() == boundAnswer) != asBefore) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  setPassword("not the reader's");
  EXPECT_TRUE(answers(false)) << "the old password stayed bound";
  setPassword(slapd.readerPassword());
  EXPECT_TRUE(answers(true)) << lookUp();
}

}  // namespace
