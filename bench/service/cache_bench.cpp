// The directory cache of the agent service measured from outside (scripts/bench runs it; not a
// test, never in CI), each ratio from one run with its cases interleaved:
// - round trips of a cached `sid NAME` and `users NAME` of a directory realm beside the same
//   request of the system realm (fixture accounts through nss_wrapper), on one keep-alive
//   connection;
// - whole processes `qorauth sid NAME --realm R` of a cached directory user beside
//   `qorauth sid NAME` of the system realm and `getent passwd NAME`, through the service;
// - an offline login (the directory stopped) beside one check of a verifier in this process.
// A private slapd (tests/support/slapd_server.h) and a qorauthd of its own, stopped by their
// process ids.
//
//   qor_cache_bench [--requests N] [--runs N] [--rounds R]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/cache/login_verifier.h"
#include "tests/service/service_fixture.h"
#include "tests/support/ldif_generator.h"
#include "tests/support/slapd_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int requests = 4000;  // round trips of each case in each round
  int runs = 31;        // whole processes of each case
  int rounds = 5;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// The median round trip of `target` on one kept connection, in microseconds.
double roundTrip(const std::string& socket, const std::string& target, int requests) {
  HttpConnection connection;
  if (!connection.connect(socket)) return -1;
  const std::string request = httpRequest("GET", target);
  std::vector<double> us;
  us.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    const Clock::time_point start = Clock::now();
    if (!connection.send(request) || connection.read().status != 200) return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(us);
}

double wholeProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::vector<std::string>& unset) {
  qor_test::RunOptions options;
  options.env = env;
  options.unsetEnv = unset;
  options.keepOutput = false;
  const Clock::time_point start = Clock::now();
  const qor_test::ProcessResult r = qor_test::runProcess(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return r.status == 0 ? ms : -1;
}

void parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) s->requests = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) s->runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) s->rounds = std::max(1, std::atoi(argv[i + 1]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  parse(argc, argv, &settings);
  char pattern[] = "/tmp/qor-cache-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  setenv("NSS_WRAPPER_HOSTS", QOR_SOURCE_DIR "/tests/fixtures/hosts", 1);
  qor_test::LdifOptions data;
  data.users = 100;
  qor_test::LdifGenerator ldif(data);
  qor_test::SlapdOptions server;
  server.ldif = ldif.ldif();
  qor_test::SlapdServer slapd(server);
  slapd.start();
  const std::string fixtures = QOR_SOURCE_DIR "/tests/fixtures/";
  const std::vector<std::string> accounts = {
      "LD_PRELOAD=" QOR_NSS_WRAPPER, "NSS_WRAPPER_PASSWD=" + fixtures + "passwd",
      "NSS_WRAPPER_GROUP=" + fixtures + "group", "NSS_WRAPPER_HOSTNAME=testhost"};
  ServiceProcess service;
  std::string why;
  if (!service.start(folder, {"--no-watch"}, accounts, &why)) {
    std::fprintf(stderr, "qorauthd did not start: %s\n", why.c_str());
    return 1;
  }
  const std::string body = "{\"name\": \"Corp\", \"directory\": \"" + slapd.baseUrl() +
                           "\", \"number\": 0, \"login\": \"" + slapd.readerDn() +
                           "\", \"password\": \"" + slapd.readerPassword() + "\"}";
  std::smatch found;
  const std::string added = fetch(service.socket, "POST", "/v1/realms", body).body;
  if (!std::regex_search(added, found, std::regex("[0-9a-f-]{36}"))) {
    std::fprintf(stderr, "the realm was not added: %s\n", added.c_str());
    return 1;
  }
  const std::string realm = found.str();
  const std::string user = qor_test::LdifGenerator::userName(7);
  const std::string cachedSid = "/v1/sid?name=" + user + "&realm=" + realm;
  const std::string cachedUser = "/v1/users?name=" + user + "&realm=" + realm;
  const std::string password = ldif.password(7);
  const std::string login = "{\"name\": \"" + user + "\", \"realm\": \"" + realm +
                            "\", \"password\": \"" + password + "\"}";
  fetch(service.socket, "GET", cachedSid);
  fetch(service.socket, "GET", cachedUser);
  fetch(service.socket, "POST", "/v1/authenticate", login);

  std::printf("cache bench: %u cores; round trips on one kept connection, %d each, %d rounds "
              "interleaved, medians\n",
              std::thread::hardware_concurrency(), settings.requests, settings.rounds);
  struct Trip {
    const char* what;
    std::string target;
    std::vector<double> us;
  } trips[] = {{"sid NAME, cached directory user", cachedSid, {}},
               {"sid NAME, system realm", "/v1/sid?name=jdoe", {}},
               {"users NAME, cached directory user", cachedUser, {}},
               {"users NAME, system realm", "/v1/users?name=jdoe", {}}};
  for (int r = 0; r < settings.rounds; ++r) {
    for (Trip& t : trips) t.us.push_back(roundTrip(service.socket, t.target, settings.requests));
  }
  for (const Trip& t : trips) std::printf("  %-36s %8.1f us\n", t.what, median(t.us));
  std::printf("  ratio sid: %.2f, users: %.2f (goal <= 1.2)\n",
              median(trips[0].us) / median(trips[1].us), median(trips[2].us) / median(trips[3].us));

  const std::vector<std::string> client = {"QOR_AGENT_SOCKET=" + service.socket};
  struct Run {
    const char* what;
    std::vector<std::string> argv, env, unset;
    std::vector<double> ms;
  } runs[] = {
      {"qorauth sid NAME --realm R (cached directory user)",
       {QORAUTH_BINARY, "sid", user, "--realm", realm}, client, {"LD_PRELOAD"}, {}},
      {"qorauth sid NAME (system realm)", {QORAUTH_BINARY, "sid", "jdoe"}, client,
       {"LD_PRELOAD"}, {}},
      {"getent passwd NAME (nss_wrapper)", {"getent", "passwd", "jdoe"}, accounts, {}, {}},
  };
  for (int i = 0; i < settings.runs; ++i) {
    for (Run& r : runs) r.ms.push_back(wholeProcess(r.argv, r.env, r.unset));
  }
  std::printf("\nwhole processes, interleaved, median of %d\n", settings.runs);
  for (const Run& r : runs) std::printf("  %-52s %7.2f ms\n", r.what, median(r.ms));

  // Offline: the directory is gone; each login checks the verifier.
  slapd.stop();
  const std::string verifier = makeVerifier(password);
  std::vector<double> verify, offline, refused;
  const std::string uncached = "/v1/sid?name=" + qor_test::LdifGenerator::userName(9) +
                               "&realm=" + realm;
  for (int i = 0; i < 15; ++i) {
    Clock::time_point start = Clock::now();
    verifierMatches(verifier, password);
    verify.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const HttpResponse r = fetch(service.socket, "POST", "/v1/authenticate", login);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    offline.push_back(r.body.find("\"offlineLogin\": true") != std::string::npos ? ms : -1);
    start = Clock::now();
    fetch(service.socket, "GET", uncached);
    refused.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("\noffline login (directory stopped), median of 15: %.1f ms; one verifier check "
              "here: %.1f ms; the rest: %.1f ms (goal <= 2)\n",
              median(offline), median(verify), median(offline) - median(verify));
  std::printf("  of which the directory's failure, as a lookup the cache never saw: %.1f ms\n",
              median(refused));
  service.kill();
  std::string remove = "rm -rf '" + folder + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
