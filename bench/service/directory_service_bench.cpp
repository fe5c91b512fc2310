// A directory realm through the agent service, measured from outside beside what it wraps, on
// a private slapd with 10,000 users (5,000 groups, each user in three) in one run:
// - `sid NAME` round trips through the service's socket on a keep-alive connection (the
//   service keeps its directory connection) beside one search round trip on an open, bound
//   libldap connection (the search of ../shared/directory/ldap-bench.c: the user's entry by
//   uid, subtree, every attribute); medians, interleaved blocks;
// - authentications at 16 clients at once, each on a keep-alive connection, beside raw simple
//   binds as the same users over 16 libldap connections: throughput, through a service with
//   its cache (the default lifetimes) and through one without (--cache-ttl 0
//   --cache-negative-ttl 0), rounds of the three interleaved; both keep offline logins, and
//   each logged every user of the case in once before (the verifier that a first login makes
//   costs tens of milliseconds, once per user and start of the service);
// - with --nslcd CONFIG --pam-service NAME (bench/service/directory_service_bench.sh sets them
//   up and puts the machine's files back): whole processes, `qorauth authenticate` and
//   `qorauth sid NAME` through the service beside `pamtester NAME USER authenticate` (pam_ldap
//   over nslcd) and `getent -s ldap passwd NAME`, each for a user that changes with each run
//   and, for the lookup, also for one user every time (the service's cache answers it; nslcd
//   asks the directory), nslcd configured for this slapd only (it writes CONFIG and runs
//   nslcd in the foreground, stopped by its process id).
// Not a test and not in CI: scripts/bench runs it.
//
//   qor_directory_service_bench [--lookups N] [--seconds S] [--rounds R] [--runs N]
//                               [--login-users N] [--nslcd CONFIG --pam-service NAME] [--hold S]
//                               [--state-in DIR] [--offline-days N] [--other-qorauth PATH]
//                               [--other-qorauthd PATH]
// --state-in puts the services' state folders (their caches) under DIR instead of the run's own
// temporary folder, e.g. /dev/shm to leave the disk out; --offline-days N lets the services keep
// offline logins (0, none, by default: the verifier takes tens of milliseconds of CPU a login);
// --other-qorauth: another build of qorauth, whose lookups run beside this one's against
// nslcd, to compare two builds in one run; --other-qorauthd: another build's qorauthd, started
// uncached on the same realm, whose lookups the lookup case interleaves with this one's (each
// user asked of both services and of libldap in turn), so that two builds meet the same
// moments of a busy machine.
#include <ldap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/directory_bench.h"
#include "tests/service/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using directory_bench::BenchDirectory;
using qor_test::LdifGenerator;

constexpr int kUsers = 10000;
constexpr int kClients = 16;
constexpr char kUserPassword[] = "bench-user-secret";

struct Settings {
  int lookups = 2000;   // round trips of each side of the lookup case
  double seconds = 3;   // of each side of the authentication case in each round
  int rounds = 3;
  int runs = 21;        // whole processes of each side
  int loginUsers = 400;  // the users that the authentication case logs in, over and over
  std::string nslcdConfig;
  std::string pamService;
  double hold = 0;  // seconds to wait, idle, once slapd and the service run (for a profiler)
  std::string stateParent;  // where the service's state folder goes; empty: the bench's folder
  std::string offlineDays = "0";  // the service's --offline-days
  std::string otherQorauth;  // another build of qorauth, its lookups beside this one's
  std::string otherQorauthd;  // another build of qorauthd, its uncached lookups beside these
};

void parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--lookups") s->lookups = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--seconds") s->seconds = std::atof(argv[i + 1]);
    if (name == "--rounds") s->rounds = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--runs") s->runs = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--login-users") {
      s->loginUsers = std::max(1, std::min(kUsers - 4, std::atoi(argv[i + 1])));
    }
    if (name == "--nslcd") s->nslcdConfig = argv[i + 1];
    if (name == "--pam-service") s->pamService = argv[i + 1];
    if (name == "--hold") s->hold = std::atof(argv[i + 1]);
    if (name == "--state-in") s->stateParent = argv[i + 1];
    if (name == "--offline-days") s->offlineDays = argv[i + 1];
    if (name == "--other-qorauth") s->otherQorauth = argv[i + 1];
    if (name == "--other-qorauthd") s->otherQorauthd = argv[i + 1];
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double usSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The user of iteration i: spread over the users, past the first four, whose groups nest
// deeper than the others'.
int userOf(int64_t i) { return 4 + static_cast<int>((i * 7919) % (kUsers - 4)); }

// --- the raw side: libldap on open connections ---

class LdapConnection {
 public:
  explicit LdapConnection(const std::string& url) {
    if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS) ld_ = nullptr;
    if (ld_ == nullptr) return;
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    const timeval timeout = {5, 0};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  }
  ~LdapConnection() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }
  LdapConnection(const LdapConnection&) = delete;
  LdapConnection& operator=(const LdapConnection&) = delete;

  bool bind(const std::string& dn, const std::string& password) {
    if (ld_ == nullptr) return false;
    berval credentials = {static_cast<ber_len_t>(password.size()),
                          const_cast<char*>(password.data())};
    return ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                            nullptr) == LDAP_SUCCESS;
  }

  // Entries found by a subtree search of `base` for `filter`, every attribute; -1 on an error.
  int search(const std::string& base, const std::string& filter) {
    if (ld_ == nullptr) return -1;
    LDAPMessage* result = nullptr;
    timeval timeout = {10, 0};
    const int rc = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     nullptr, 0, nullptr, nullptr, &timeout, 0, &result);
    const int entries = rc == LDAP_SUCCESS ? ldap_count_entries(ld_, result) : -1;
    ldap_msgfree(result);
    return entries;
  }

 private:
  LDAP* ld_ = nullptr;
};

// --- processes ---

pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  std::fflush(stdout);  // what is buffered is ours, not the child's to print again
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that is killed leaves no service behind
  std::freopen("/dev/null", "r", stdin);
  std::freopen(out.c_str(), "w", stdout);
  dup2(STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> a;
  std::vector<std::string> copy = argv;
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

// The wall time of one whole process in ms, `input` on its standard input; -1 when it failed.
double timedRun(const std::vector<std::string>& argv, const std::string& input,
                const std::vector<std::string>& env) {
  qor_test::RunOptions options = directory_bench::counted();
  options.input = input;
  options.timeoutMs = 30000;
  options.env = env;
  const Clock::time_point start = Clock::now();
  const qor_test::ProcessResult r = qor_test::runProcess(argv, options);
  const double ms = usSince(start) / 1000;
  return r.status == 0 && !r.timedOut ? ms : -1;
}

class Service {
 public:
  // A service with its state folder `name`.state below `stateFolder` (never the machine's),
  // named `name`, with `extra` options; `binary`: which qorauthd (this build's by default).
  Service(const BenchDirectory& directory, const std::string& folder,
          const std::string& stateFolder, const std::string& name,
          const std::vector<std::string>& extra = {},
          const std::string& binary = QORAUTHD_BINARY) {
    socket = folder + "/" + name + ".sock";
    // With its configuration watch, as a service runs by default.
    std::vector<std::string> argv = {binary, "--config", directory.configPath(),
                                     "--socket", socket, "--state",
                                     stateFolder + "/" + name + ".state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv, folder + "/" + name + ".log");
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      HttpConnection probe;
      if (probe.connect(socket)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    socket.clear();
  }
  ~Service() { stop(pid_); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  std::string socket;  // empty: it did not start

 private:
  pid_t pid_ = -1;
};

std::string authenticateBody(int user, const std::string& realm) {
  return "{\"name\": \"" + LdifGenerator::userName(user) + "\", \"realm\": \"" + realm +
         "\", \"password\": \"" + kUserPassword + "\"}";
}

// --- the cases ---

// `other`: another build's uncached service, asked in turn with this one (null: none).
void lookups(const BenchDirectory& d, const Service& service, const Service* other, int count) {
  const std::string base = d.data().options().suffix;
  LdapConnection ldap(d.slapd().url());
  HttpConnection http, otherHttp;
  if (!ldap.bind(d.slapd().readerDn(), d.slapd().readerPassword()) ||
      !http.connect(service.socket) || (other != nullptr && !otherHttp.connect(other->socket))) {
    std::printf("lookups: no connection\n");
    return;
  }
  // Each user asked every way, one right after the other, so that every side sees the same
  // moments of a busy machine.
  std::vector<double> viaService, viaOther, raw;
  size_t failed = 0;
  const auto ask = [&](HttpConnection& connection, const std::string& name,
                       std::vector<double>* times) {
    const Clock::time_point start = Clock::now();
    const bool sent =
        connection.send(httpRequest("GET", "/v1/sid?name=" + name + "&realm=" + d.realmId()));
    if (!sent || connection.read().status != 200) ++failed;
    times->push_back(usSince(start));
  };
  for (int64_t i = 0; i < count; ++i) {
    const std::string name = LdifGenerator::userName(userOf(i));
    // The two builds take turns at going first.
    if (other != nullptr && i % 2 == 1) ask(otherHttp, name, &viaOther);
    ask(http, name, &viaService);
    if (other != nullptr && i % 2 == 0) ask(otherHttp, name, &viaOther);
    const Clock::time_point start = Clock::now();
    if (ldap.search(base, "(uid=" + name + ")") != 1) ++failed;
    raw.push_back(usSince(start));
  }
  const double s = median(viaService), r = median(raw);
  std::printf("\nsid NAME, one user after another (%d each, interleaved)\n", count);
  std::printf("  through the service (keep-alive, uncached) median %8.1f us\n", s);
  if (other != nullptr) {
    std::printf("  through the other build's service          median %8.1f us\n",
                median(viaOther));
  }
  std::printf("  one search on an open connection       median %8.1f us\n", r);
  std::printf("  ratio %.2f (goal <= 1.2)%s\n", s / r,
              failed ? "  some requests failed" : "");
  if (other != nullptr) {
    std::printf("  the other build: ratio %.2f; service's part %.1f us here, %.1f us there\n",
                median(viaOther) / r, s - r, median(viaOther) - r);
  }
}

// Operations of `clients` threads at once for `seconds`, each thread with the operation that
// `makeClient` gives it (of iteration i); operations a second, or -1 when one failed.
double throughput(int clients, double seconds,
                  const std::function<std::function<bool(int64_t)>(int)>& makeClient) {
  std::atomic<bool> measuring{false}, stop{false}, failed{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::function<bool(int64_t)> one = makeClient(c);
      for (int64_t i = c * 100003; !stop; ++i) {
        if (!one(i)) {
          failed = true;
          return;
        }
        if (measuring) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double perSecond = static_cast<double>(done.load()) / seconds;
  stop = true;
  for (auto& t : threads) t.join();
  return failed ? -1 : perSecond;
}

// The user of a login of iteration i: spread over the first `users` past the first four.
int loginUserOf(int64_t i, int users) { return 4 + static_cast<int>((i * 7919) % users); }

bool logIn(HttpConnection& connection, int user, const std::string& realm) {
  return connection.send(
             httpRequest("POST", "/v1/authenticate", authenticateBody(user, realm))) &&
         connection.read().status == 200;
}

// Every user of the case logged in once, 16 at a time: the verifiers and entries that a first
// login keeps are made before the rounds measure.
bool warmLogins(const Service& service, const std::string& realm, int users) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      HttpConnection connection;
      if (!connection.connect(service.socket)) failed = true;
      for (int u = next++; u < users && !failed; u = next++) {
        if (!logIn(connection, 4 + u, realm)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  return !failed;
}

void authentications(const BenchDirectory& d, const Service& cached, const Service& uncached,
                     const Settings& settings) {
  const std::string realm = d.realmId();
  const int users = settings.loginUsers;
  const auto viaService = [&](const Service& service) {
    return [&service, &realm, users](int) {
      auto connection = std::make_shared<HttpConnection>();
      const bool connected = connection->connect(service.socket);
      return std::function<bool(int64_t)>([connection, connected, &realm, users](int64_t i) {
        return connected && logIn(*connection, loginUserOf(i, users), realm);
      });
    };
  };
  const auto rawBinds = [&](int) {
    auto connection = std::make_shared<LdapConnection>(d.slapd().url());
    return std::function<bool(int64_t)>([connection, &d, users](int64_t i) {
      return connection->bind(d.data().userDn(loginUserOf(i, users)), kUserPassword);
    });
  };
  const Clock::time_point warming = Clock::now();
  if (!warmLogins(cached, realm, users) || !warmLogins(uncached, realm, users)) {
    std::printf("\nauthentications: the first logins failed\n");
    return;
  }
  std::printf("\nfirst logins of %d users through each service, 16 at a time: %.1f s\n", users,
              usSince(warming) / 1e6);
  std::vector<double> c, u, r;
  for (int round = 0; round < settings.rounds; ++round) {
    r.push_back(throughput(kClients, settings.seconds, rawBinds));
    c.push_back(throughput(kClients, settings.seconds, viaService(cached)));
    u.push_back(throughput(kClients, settings.seconds, viaService(uncached)));
  }
  std::printf("\nauthentications of %d users, %d clients at once, %d rounds of %.1f s (medians)\n",
              users, kClients, settings.rounds, settings.seconds);
  std::printf("  through the service, cache on          %8.0f a second\n", median(c));
  std::printf("  through the service, --cache-ttl 0     %8.0f a second\n", median(u));
  std::printf("  raw simple binds, %d connections       %8.0f a second\n", kClients, median(r));
  std::printf("  the service reaches %.0f %% of raw with its cache, %.0f %% without (goal >= 80 %%)\n",
              100 * median(c) / median(r), 100 * median(u) / median(r));
}

// nslcd for this slapd only: its configuration (mode 0640, the nslcd group's) and the daemon in
// the foreground. The machine's configuration file is put back by the set-up script.
pid_t startNslcd(const BenchDirectory& d, const std::string& config, const std::string& folder) {
  {
    std::ofstream file(config, std::ios::trunc);
    file << "uid nslcd\ngid nslcd\nuri " << d.slapd().url() << "/\nbase "
         << d.data().options().suffix << "\nbinddn " << d.slapd().readerDn() << "\nbindpw "
         << d.slapd().readerPassword() << "\n";
  }
  if (chmod(config.c_str(), 0640) != 0) return -1;
  if (std::system(("chgrp nslcd '" + config + "'").c_str()) != 0) return -1;
  const pid_t pid = spawn({"nslcd", "-n"}, folder + "/nslcd.log");
  for (int i = 0; i < 100; ++i) {
    if (timedRun({"getent", "-s", "ldap", "passwd", LdifGenerator::userName(4)}, "", {}) >= 0) {
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop(pid);
  return -1;
}

void againstNslcd(const BenchDirectory& d, const Service& service, const Settings& settings,
                  const std::string& folder) {
  const pid_t nslcd = startNslcd(d, settings.nslcdConfig, folder);
  if (nslcd <= 0) {
    std::printf("\nnslcd did not answer; its log: %s/nslcd.log\n", folder.c_str());
    return;
  }
  const std::vector<std::string> client = {"QOR_AGENT_SOCKET=" + service.socket};
  const std::string password = std::string(kUserPassword) + "\n";
  struct Case {
    const char* what;
    std::function<double(int)> run;  // of user i
    std::vector<double> ms;
  } cases[] = {
      {"qorauth authenticate NAME, through the service",
       [&](int u) {
         return timedRun({QORAUTH_BINARY, "authenticate", LdifGenerator::userName(u), "--realm",
                          d.realmId(), "--password-stdin"},
                         password, client);
       }, {}},
      {"pamtester (pam_ldap, nslcd) USER authenticate",
       [&](int u) {
         return timedRun({"pamtester", settings.pamService, LdifGenerator::userName(u),
                          "authenticate"},
                         password, {});
       }, {}},
      {"qorauth sid NAME, through the service",
       [&](int u) {
         return timedRun({QORAUTH_BINARY, "sid", LdifGenerator::userName(u), "--realm",
                          d.realmId()},
                         "", client);
       }, {}},
      {"getent -s ldap passwd NAME (nslcd)",
       [&](int u) {
         return timedRun({"getent", "-s", "ldap", "passwd", LdifGenerator::userName(u)}, "", {});
       }, {}},
      // The same user every time: the service answers it from its cache after the first run;
      // nslcd keeps no cache and asks the directory each time.
      {"qorauth sid NAME, through the service, one user (cached)",
       [&](int) {
         return timedRun({QORAUTH_BINARY, "sid", LdifGenerator::userName(4), "--realm",
                          d.realmId()},
                         "", client);
       }, {}},
      {"getent -s ldap passwd NAME (nslcd), one user",
       [&](int) {
         return timedRun({"getent", "-s", "ldap", "passwd", LdifGenerator::userName(4)}, "", {});
       }, {}},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (!settings.otherQorauth.empty()) {
    const std::string& other = settings.otherQorauth;
    all.push_back({"other qorauth: sid NAME", [&](int u) {
                     return timedRun({other, "sid", LdifGenerator::userName(u), "--realm",
                                      d.realmId()}, "", client);
                   }, {}});
    all.push_back({"other qorauth: sid NAME, one user (cached)", [&](int) {
                     return timedRun({other, "sid", LdifGenerator::userName(4), "--realm",
                                      d.realmId()}, "", client);
                   }, {}});
  }
  size_t failed = 0;
  for (int i = 0; i < settings.runs; ++i) {
    for (Case& c : all) {
      const double ms = c.run(userOf(i));
      if (ms < 0) ++failed;
      else c.ms.push_back(ms);
    }
  }
  stop(nslcd);
  std::printf("\nwhole processes of one user each, %d of each, interleaved (medians)\n",
              settings.runs);
  for (const Case& c : all) std::printf("  %-50s %7.2f ms\n", c.what, median(c.ms));
  std::printf("  login: qorauth / pamtester %.2f, lookup: qorauth / getent %.2f, cached lookup: "
              "%.2f (goal <= 1)%s\n",
              median(all[0].ms) / median(all[1].ms), median(all[2].ms) / median(all[3].ms),
              median(all[4].ms) / median(all[5].ms), failed ? "  some runs failed" : "");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  parse(argc, argv, &settings);
  char pattern[] = "/tmp/qor-directory-service-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("directory service bench: %u cores, load %.1f %.1f %.1f\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  int status = 0;
  std::string stateFolder;
  try {
    qor_test::LdifOptions data;
    data.users = kUsers;
    data.groups = kUsers / 2;
    data.sharedPassword = kUserPassword;
    BenchDirectory directory(data);
    const std::string problem = directory.addRealm();
    if (!problem.empty()) {
      std::fprintf(stderr, "the realm could not be added: %s\n", problem.c_str());
      return 1;
    }
    std::printf("slapd %s (its folder %s), %d users, realm %s\n", directory.slapd().url().c_str(),
                directory.slapd().folder().c_str(), kUsers, directory.realmId().c_str());
    stateFolder = settings.stateParent.empty() ? folder : settings.stateParent;
    stateFolder += "/qor-bench-state-XXXXXX";
    if (mkdtemp(&stateFolder[0]) == nullptr) return 1;
    std::printf("service state in %s\n", stateFolder.c_str());
    const Service service(directory, folder, stateFolder, "qorauthd",
                          {"--offline-days", settings.offlineDays});
    // The uncached path: the cache keeps no answer for a later request.
    const Service uncached(directory, folder, stateFolder, "uncached",
                           {"--cache-ttl", "0", "--cache-negative-ttl", "0", "--offline-days",
                            settings.offlineDays});
    std::unique_ptr<Service> otherUncached;
    if (!settings.otherQorauthd.empty()) {
      otherUncached = std::make_unique<Service>(
          directory, folder, stateFolder, "other-uncached",
          std::vector<std::string>{"--cache-ttl", "0", "--cache-negative-ttl", "0",
                                   "--offline-days", settings.offlineDays},
          settings.otherQorauthd);
    }
    if (service.socket.empty() || uncached.socket.empty() ||
        (otherUncached && otherUncached->socket.empty())) {
      std::fprintf(stderr, "qorauthd did not start; its logs: %s/*.log\n", folder.c_str());
      return 1;
    }
    std::printf("qorauthd: socket %s\n", service.socket.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.hold));
    lookups(directory, uncached, otherUncached.get(), settings.lookups);
    authentications(directory, service, uncached, settings);
    if (!settings.nslcdConfig.empty() && !settings.pamService.empty()) {
      againstNslcd(directory, service, settings, folder);
    }
  } catch (const qor_test::SlapdError& e) {
    std::fprintf(stderr, "slapd: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (!settings.stateParent.empty() && !stateFolder.empty()) {
    std::filesystem::remove_all(stateFolder, ignored);
  }
  return status;
}
