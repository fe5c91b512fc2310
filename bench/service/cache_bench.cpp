// The directory cache of the agent service measured from outside (scripts/bench runs it; not a
// test, never in CI), each ratio from one run with its cases interleaved:
// - round trips of a cached `sid NAME` and `users NAME` of a directory realm beside the same
//   request of the system realm (fixture accounts through nss_wrapper), on one keep-alive
//   connection;
// - whole processes `qorauth sid NAME --realm R` of a cached directory user beside
//   `qorauth sid NAME` of the system realm and `getent passwd NAME`, through the service;
// - an offline login (the directory stopped) beside one check of a verifier in this process,
//   interleaved, with the median of their differences;
// - with --sssd CONFIG --pam-service NAME (bench/service/cache_bench.sh sets them up and puts
//   the machine's files back): whole processes beside SSSD configured for this slapd only (it
//   writes CONFIG, mode 0600, and runs sssd in the foreground, stopped by its process id):
//   `qorauth sid NAME` beside `getent -s sss passwd NAME` with SSSD's cache warm, and with the
//   slapd stopped `qorauth sid` and `qorauth authenticate` answered offline beside the same
//   lookup from SSSD's cache and `pamtester NAME USER authenticate` (pam_sss) with its cached
//   credentials.
// A private slapd (tests/support/slapd_server.h) of 10,000 users and a qorauthd of its own,
// stopped by their process ids.
//
//   qor_cache_bench [--users N] [--requests N] [--runs N] [--rounds R] [--offline-runs N]
//                   [--sssd CONFIG --pam-service NAME] [--other-qorauth PATH]
// (--other-qorauth: another build of qorauth, whose lookups run interleaved beside this one's,
// to compare two builds in one run.)
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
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

// Set by SIGINT or SIGTERM: the loops end early, so that sssd, the service and slapd are still
// stopped by their pids and the scratch folder goes.
volatile sig_atomic_t gStopped = 0;

void noteStop(int) { gStopped = 1; }

void stopEarlyOnSignals() {
  struct sigaction action = {};
  action.sa_handler = noteStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct Settings {
  int users = 10000;
  int requests = 4000;   // round trips of each case in each round
  int runs = 31;         // whole processes of each case
  int rounds = 5;
  int offlineRuns = 101; // offline logins, each beside one verifier check
  std::string sssdConfig;
  std::string pamService;
  std::string otherQorauth;  // another build of qorauth, its cases beside this one's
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

void parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) s->requests = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--runs") == 0) s->runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) s->rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--offline-runs") == 0) {
      s->offlineRuns = std::max(1, std::atoi(argv[i + 1]));
    }
    if (std::strcmp(argv[i], "--users") == 0) s->users = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--sssd") == 0) s->sssdConfig = argv[i + 1];
    if (std::strcmp(argv[i], "--pam-service") == 0) s->pamService = argv[i + 1];
    if (std::strcmp(argv[i], "--other-qorauth") == 0) s->otherQorauth = argv[i + 1];
  }
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The wall time of one whole process in ms, `input` on its standard input; -1 when it failed.
double timedRun(const std::vector<std::string>& argv, const std::string& input,
                const std::vector<std::string>& env) {
  qor_test::RunOptions options;
  options.input = input;
  options.env = env;
  options.unsetEnv = {"LD_PRELOAD"};
  options.keepOutput = false;
  options.timeoutMs = 30000;
  const Clock::time_point start = Clock::now();
  const qor_test::ProcessResult r = qor_test::runProcess(argv, options);
  const double ms = msSince(start);
  return r.status == 0 && !r.timedOut ? ms : -1;
}

// --- SSSD beside the service ---

pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::fflush(stdout);  // what is buffered is ours, not the child's to print again
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that is killed leaves no sssd behind
  std::freopen("/dev/null", "r", stdin);
  std::freopen(out.c_str(), "w", stdout);
  dup2(STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> copy = argv;
  std::vector<char*> a;
  for (auto& s : copy) a.push_back(&s[0]);
  a.push_back(nullptr);
  unsetenv("LD_PRELOAD");
  execvp(a[0], a.data());
  _exit(127);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Whether `run` succeeds within about ten seconds.
bool answersSoon(const std::function<double()>& run) {
  for (int i = 0; i < 100 && !gStopped; ++i) {
    if (run() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// sssd for this slapd only, its cache of credentials on (the reader's password is in the
// file, hence 0600, root's): the monitor in the foreground, its pid to stop it by.
pid_t startSssd(const qor_test::SlapdServer& slapd, const std::string& config,
                const std::string& folder) {
  std::remove(config.c_str());
  {
    std::ostringstream file;
    file << "[sssd]\nservices = nss, pam\ndomains = bench\n\n[nss]\n\n[pam]\n"
            "offline_credentials_expiration = 0\n\n[domain/bench]\nid_provider = ldap\n"
            "auth_provider = ldap\naccess_provider = permit\nldap_schema = rfc2307\n"
            "ldap_uri = " << slapd.url() << "\nldap_search_base = " << slapd.suffix() << "\n"
         << "ldap_default_bind_dn = " << slapd.readerDn() << "\nldap_default_authtok = "
         << slapd.readerPassword() << "\n"
            "ldap_id_use_start_tls = false\n"
            // The private slapd speaks plain LDAP on 127.0.0.1 only.
            "ldap_auth_disable_tls_never_use_in_production = true\n"
            "cache_credentials = true\nenumerate = false\n";
    const int fd = open(config.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    const std::string text = file.str();
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written) return -1;
  }
  return spawn({"sssd", "-i", "--logger=stderr", "-c", config}, folder + "/sssd.log");
}

struct Case {
  const char* what;
  std::function<double()> run;
  std::vector<double> ms;
};

// Each case once a round, `runs` rounds; the medians. Returns false when a run failed.
bool interleave(std::vector<Case>& cases, int runs) {
  bool ok = true;
  for (int i = 0; i < runs && !gStopped; ++i) {
    for (Case& c : cases) {
      const double ms = c.run();
      if (ms < 0) ok = false;
      else c.ms.push_back(ms);
    }
  }
  return ok;
}

void print(const std::vector<Case>& cases) {
  for (const Case& c : cases) std::printf("  %-58s %7.2f ms\n", c.what, median(c.ms));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  parse(argc, argv, &settings);
  stopEarlyOnSignals();
  char pattern[] = "/tmp/qor-cache-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  // The fixture's names with 127.0.0.1 on one line: nss_wrapper answers an address once for each
  // line that lists it, and libldap would try a stopped slapd once for each answer, which a
  // machine's own resolver does not make it do.
  const std::string hosts = folder + "/hosts";
  {
    std::ofstream file(hosts);
    file << "127.0.0.1\tlocalhost testhost directory.example.test\n::1\tlocalhost\n";
  }
  setenv("NSS_WRAPPER_HOSTS", hosts.c_str(), 1);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  qor_test::LdifOptions data;
  data.users = settings.users;
  data.groups = std::max(data.groupsPerUser, settings.users / 2);
  qor_test::LdifGenerator ldif(data);
  qor_test::SlapdOptions server;
  server.ldif = ldif.ldif();
  server.startTimeoutMs = 180000;  // 10,000 users take seconds to load
  qor_test::SlapdServer slapd(server);
  try {
    slapd.start();
  } catch (const qor_test::SlapdError& e) {
    std::fprintf(stderr, "slapd: %s\n", e.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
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

  std::printf("cache bench: %u cores, load %.1f %.1f %.1f, %d users; round trips on one kept "
              "connection, %d each, %d rounds interleaved, medians\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2], settings.users,
              settings.requests, settings.rounds);
  struct Trip {
    const char* what;
    std::string target;
    std::vector<double> us;
  } trips[] = {{"sid NAME, cached directory user", cachedSid, {}},
               {"sid NAME, system realm", "/v1/sid?name=jdoe", {}},
               {"users NAME, cached directory user", cachedUser, {}},
               {"users NAME, system realm", "/v1/users?name=jdoe", {}}};
  for (int r = 0; r < settings.rounds && !gStopped; ++r) {
    for (Trip& t : trips) t.us.push_back(roundTrip(service.socket, t.target, settings.requests));
  }
  for (const Trip& t : trips) std::printf("  %-36s %8.1f us\n", t.what, median(t.us));
  std::printf("  ratio sid: %.2f, users: %.2f (goal <= 1.2)\n",
              median(trips[0].us) / median(trips[1].us), median(trips[2].us) / median(trips[3].us));

  const std::vector<std::string> client = {"QOR_AGENT_SOCKET=" + service.socket};
  const bool withSssd = !settings.sssdConfig.empty() && !settings.pamService.empty();
  pid_t sssd = -1;
  const std::vector<std::string> getentSss = {"getent", "-s", "sss", "passwd", user};
  const std::vector<std::string> pamtester = {"pamtester", settings.pamService, user,
                                              "authenticate"};
  if (withSssd) {
    sssd = startSssd(slapd, settings.sssdConfig, folder);
    // Warm: the user looked up, and one online login, which leaves the cached credentials.
    if (sssd <= 0 || !answersSoon([&] { return timedRun(getentSss, "", {}); }) ||
        timedRun(pamtester, password + "\n", {}) < 0) {
      std::printf("\nsssd did not answer; its log: %s/sssd.log\n", folder.c_str());
      stop(sssd);
      sssd = -1;
    }
  }
  const std::vector<std::string> qorSid = {QORAUTH_BINARY, "sid", user, "--realm", realm};
  std::vector<Case> online = {
      {"qorauth sid NAME --realm R (cached directory user)",
       [&] { return timedRun(qorSid, "", client); }, {}},
      {"qorauth sid NAME (system realm)",
       [&] { return timedRun({QORAUTH_BINARY, "sid", "jdoe"}, "", client); }, {}},
      {"getent passwd NAME (system realm, nss_wrapper)",
       [&] { return timedRun({"getent", "passwd", "jdoe"}, "", accounts); }, {}},
  };
  if (sssd > 0) {
    online.push_back({"getent -s sss passwd NAME (SSSD, warm cache)",
                      [&] { return timedRun(getentSss, "", {}); }, {}});
  }
  if (!settings.otherQorauth.empty()) {
    const std::string& other = settings.otherQorauth;
    online.push_back({"other qorauth: sid NAME --realm R (cached directory user)",
                      [&] { return timedRun({other, "sid", user, "--realm", realm}, "", client); },
                      {}});
    online.push_back({"other qorauth: sid NAME (system realm)",
                      [&] { return timedRun({other, "sid", "jdoe"}, "", client); }, {}});
  }
  const bool onlineOk = interleave(online, settings.runs);
  std::printf("\nwhole processes, interleaved, median of %d%s\n", settings.runs,
              onlineOk ? "" : " (some runs failed)");
  print(online);
  if (sssd > 0) {
    std::printf("  qorauth sid / getent -s sss: %.2f (goal <= 1)\n",
                median(online[0].ms) / median(online[3].ms));
  }

  // Offline: the directory is gone; each login checks the verifier.
  slapd.stop();
  const std::string verifier = makeVerifier(password);
  std::vector<double> verify, offline, rest, refused, floor;
  const std::string uncached = "/v1/sid?name=" + qor_test::LdifGenerator::userName(9) +
                               "&realm=" + realm;
  for (int i = 0; i < settings.offlineRuns && !gStopped; ++i) {
    Clock::time_point start = Clock::now();
    verifierMatches(verifier, password);
    verify.push_back(msSince(start));
    start = Clock::now();
    const HttpResponse r = fetch(service.socket, "POST", "/v1/authenticate", login);
    const double ms = msSince(start);
    const bool answered = r.body.find("\"offlineLogin\": true") != std::string::npos;
    offline.push_back(answered ? ms : -1);
    rest.push_back(answered ? ms - verify.back() : -1);
    start = Clock::now();
    fetch(service.socket, "GET", uncached);
    refused.push_back(msSince(start));
    // What every request on a new connection costs, answered from the cache.
    start = Clock::now();
    fetch(service.socket, "GET", cachedSid);
    floor.push_back(msSince(start));
  }
  std::printf("\noffline login (directory stopped), %d interleaved with one verifier check "
              "here, medians: login %.1f ms, verifier %.1f ms; the rest %.1f ms (median of "
              "the differences, goal <= 2)\n",
              settings.offlineRuns, median(offline), median(verify), median(rest));
  std::printf("  a lookup the cache never saw (the directory's failure): %.2f ms; a cached lookup "
              "on a new connection: %.2f ms\n",
              median(refused), median(floor));

  if (sssd > 0) {
    const std::string secret = password + "\n";
    std::vector<Case> down = {
        {"qorauth sid NAME --realm R (offline, from the cache)",
         [&] { return timedRun(qorSid, "", client); }, {}},
        {"getent -s sss passwd NAME (SSSD offline, its cache)",
         [&] { return timedRun(getentSss, "", {}); }, {}},
        {"qorauth authenticate NAME --realm R (offline login)",
         [&] {
           return timedRun({QORAUTH_BINARY, "authenticate", user, "--realm", realm,
                            "--password-stdin"},
                           secret, client);
         }, {}},
        {"pamtester (pam_sss) USER authenticate (cached credentials)",
         [&] { return timedRun(pamtester, secret, {}); }, {}},
    };
    // SSSD learns that the directory is gone at its first request.
    for (Case& c : down) c.run();
    const bool downOk = interleave(down, settings.runs);
    stop(sssd);
    std::printf("\nwhole processes, slapd stopped, interleaved, median of %d%s\n", settings.runs,
                downOk ? "" : " (some runs failed)");
    print(down);
    std::printf("  lookup: qorauth / getent -s sss %.2f, login: qorauth / pamtester %.2f\n",
                median(down[0].ms) / median(down[1].ms), median(down[2].ms) / median(down[3].ms));
  }
  service.kill();
  std::string remove = "rm -rf '" + folder + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}
