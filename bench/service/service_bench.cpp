// The agent service measured from outside, as its clients see it (scripts/bench runs it; it is
// not a test and never runs in CI):
// - round trips of `sid NAME` (system realm) on keep-alive connections, 1, 16 and 64 clients
//   at once: median, 99th percentile and throughput;
// - whole processes: `qorauth sid NAME` through the service beside `getent passwd NAME`;
// - the service's resident memory when idle, after its start and after the load.
// The service runs over the fixture accounts (tests/fixtures, through nss_wrapper) on a socket
// of its own, started here and stopped by its process id.
//
//   qor_service_bench [--seconds S] [--rounds R] [--runs N] [--qorauthd PATH]
// (--qorauthd: another build of the service instead of this one's, to compare two builds in
// alternate runs)
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/http_client.h"

// Runs one service process in a temporary folder of its own and measures it from client threads
// and child processes. main passes the Service's socket path and process id on: roundTrips drives
// the socket while reading the process's CPU time from /proc, and wholeProcesses hands the socket
// to spawned clients through their environment. Order matters: idle memory is read before the
// load, and the Service must be destroyed before its folder is deleted. Cases are interleaved and
// reduced to medians, so that a passing disturbance on the machine does not fall on one case
// alone.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Must be an account in the fixture passwd file: any answer but 200 counts as a failed request,
// and a run that exits non-zero gives no time.
const char kName[] = "jdoe";

struct Settings {
  double seconds = 2;  // of each round-trip case in each round
  int rounds = 5;
  int runs = 41;  // of each whole process
  std::string qorauthd = QORAUTHD_BINARY;
};

// The caller's environment without its own preload and agent settings, which would otherwise reach
// every child and shift the figures. rfind(prefix, 0) can match only at position 0, so it is a
// test for a prefix.
std::vector<std::string> ourEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("QOR_AGENT_", 0) != 0) {
      env.push_back(entry);
    }
  }
  return env;
}

// Takes env by value, so the caller's list stays unwrapped. It appends and does not replace, which
// is why it is given lists that ourEnvironment has already cleared of LD_PRELOAD.
std::vector<std::string> wrapped(std::vector<std::string> env) {
  const std::string fixtures = std::string(QOR_SOURCE_DIR) + "/tests/fixtures/";
  env.push_back("LD_PRELOAD=" QOR_NSS_WRAPPER);
  env.push_back("NSS_WRAPPER_PASSWD=" + fixtures + "passwd");
  env.push_back("NSS_WRAPPER_GROUP=" + fixtures + "group");
  env.push_back("NSS_WRAPPER_HOSTNAME=testhost");
  return env;
}

// Starts argv with env, its output to `out` (or nowhere); its process id.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out = "/dev/null") {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stdout is already open on `out` here and
  // stderr joins it there.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> a, e;
  // posix_spawnp wants pointers to mutable strings. The copies supply them and must neither change
  // nor go away before the call; the pointers are taken only once the vectors are complete.
  std::vector<std::string> argvCopy = argv, envCopy = env;
  for (auto& s : argvCopy) a.push_back(&s[0]);
  a.push_back(nullptr);
  for (auto& s : envCopy) e.push_back(&s[0]);
  e.push_back(nullptr);
  pid_t pid = -1;
  // The p variant searches PATH, which the bare name "getent" needs. Failure comes back as the
  // return value, and pid is then set to -1 for the callers to test.
  if (posix_spawnp(&pid, a[0], &files, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// The wall time of one whole process, in ms; -1 when it did not exit 0.
double timedRun(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The clock starts before the spawn, so the time covers process creation, loading of libraries,
  // the work itself and the exit.
  const Clock::time_point start = Clock::now();
  const pid_t pid = spawn(argv, env);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:   5120 kB", substr(6) drops the label, and stol skips the blanks and stops at
    // the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Owns the service process: start launches it and the destructor ends it, also when start returned
// false after a successful spawn.
class Service {
 public:
  bool start(const std::string& folder, const std::string& binary) {
    socket = folder + "/auth.sock";
    pid_ = spawn({binary, "--config", folder + "/agent.xml", "--socket", socket,
                  "--state", folder + "/state", "--no-watch"},
                 wrapped(ourEnvironment()), folder + "/qorauthd.log");
    // Ready means that a connection succeeds. 400 tries with pauses of 50 ms wait about 20 s at
    // most; after a failed spawn the loop is not entered at all.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      HttpConnection probe;
      if (probe.connect(socket)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Service() {
    // The guard matters: kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the process is gone, so that it no longer uses the folder when main deletes it.
    waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::string socket;

 private:
  pid_t pid_ = -1;
};

struct RoundTrips {
  double medianUs = 0, p99Us = 0, perSecond = 0;
  double cpuUsPerRequest = 0;  // the service's CPU time (user and system) over the requests
  size_t failed = 0;
};

// The CPU time that the process has used, user and system, in microseconds: a figure of the
// service's cost per request that holds better than times on a busy machine.
double cpuUs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');  // the command's name may hold spaces
  if (end == std::string::npos) return 0;
  // Skips ") ", so the first field read is number 3 of the stat line, which is where i starts.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  // Ticks to microseconds: at 100 ticks per second, 25 ticks are 250000 us.
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each client sends its next request only after the last answer, so `clients` is also the highest
// number of requests in flight. The threads run through warm-up, measuring and stop, steered by
// the two atomic flags.
RoundTrips roundTrips(const std::string& socket, pid_t service, int clients, double seconds) {
  const std::string request = httpRequest("GET", std::string("/v1/sid?name=") + kName);
  // One vector per thread, and the outer one never grows while they run, so no lock is needed;
  // they are read only after the join.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failed{0};
  std::atomic<bool> measuring{false}, stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection connection;
      if (!connection.connect(socket)) {
        ++failed;
        return;
      }
      // Room set aside up front, so that growing the vector does not hold up the loop while
      // measuring.
      latencies[c].reserve(200000);
      while (!stop) {
        const Clock::time_point start = Clock::now();
        if (!connection.send(request) || connection.read().status != 200) {
          ++failed;
          // Goes on with a new connection after a failure; a client that cannot get one ends, and
          // the round continues with the others.
          if (!connection.connect(socket)) return;
          continue;
        }
        // Tested when the answer is in: a request sent during warm-up counts if it ends inside the
        // window, and one that ends after it does not.
        if (measuring) {
          latencies[c].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every client connected, warm
  // Read after the warm-up, so the cost of connecting is not charged to the measured requests.
  const double cpuBefore = cpuUs(service);
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  measuring = false;
  const double cpuUsed = cpuUs(service) - cpuBefore;
  stop = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  RoundTrips out;
  out.failed = failed;
  // Without samples the figures stay 0; going on would index an empty vector and divide by zero.
  if (all.empty()) return out;
  std::sort(all.begin(), all.end());
  out.medianUs = all[all.size() / 2];
  // With 1000 samples, 0.99 * 999 = 989.01 gives index 989; the median above takes index 500.
  out.p99Us = all[static_cast<size_t>(0.99 * static_cast<double>(all.size() - 1))];
  out.perSecond = static_cast<double>(all.size()) / seconds;
  out.cpuUsPerRequest = cpuUsed / static_cast<double>(all.size());
  return out;
}

// Sorts its own copy. An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
// Empty input gives -1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

void parse(int argc, char** argv, Settings* s) {
  // Options are read as pairs of name and value; unknown names are passed over together with their
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) s->seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) s->runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) s->rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--qorauthd") == 0) s->qorauthd = argv[i + 1];
  }
}

void wholeProcesses(const Service& service, int runs) {
  const std::vector<std::string> plain = ourEnvironment();
  std::vector<std::string> client = plain, clientWrapped = wrapped(plain);
  // The only QOR_AGENT_ entry the clients get, as ourEnvironment dropped the caller's.
  client.push_back("QOR_AGENT_SOCKET=" + service.socket);
  clientWrapped.push_back("QOR_AGENT_SOCKET=" + service.socket);
  struct Case {
    const char* what;
    std::vector<std::string> argv, env;
    std::vector<double> ms;
  } cases[] = {
      {"qorauth sid NAME, through the service", {QORAUTH_BINARY, "sid", kName}, client, {}},
      {"the same, nss_wrapper preloaded as for getent", {QORAUTH_BINARY, "sid", kName},
       clientWrapped, {}},
      {"getent passwd NAME (fixture accounts, nss_wrapper)", {"getent", "passwd", kName},
       wrapped(plain), {}},
      {"getent passwd root (the machine's files, no preload)", {"getent", "passwd", "root"},
       plain, {}},
  };
  // One run of each case in turn, so that a slow spell of the machine touches all four alike.
  for (int r = 0; r < runs; ++r) {
    for (Case& c : cases) {
      const double ms = timedRun(c.argv, c.env);
      if (ms >= 0) c.ms.push_back(ms);
    }
  }
  std::printf("\nwhole processes, interleaved, median of %d (min)\n", runs);
  for (const Case& c : cases) {
    const double least = c.ms.empty() ? -1 : *std::min_element(c.ms.begin(), c.ms.end());
    std::printf("  %-56s %7.2f ms (%5.2f)%s\n", c.what, median(c.ms), least,
                c.ms.size() == static_cast<size_t>(runs) ? "" : "  some runs failed");
  }
  // The ratios pick cases by position: 1 over 2 here, both with the preload, and 0 over 3 below,
  // both without. Reordering the table would change what they compare.
  std::printf("  ratio, same environment (nss_wrapper both):    %.2f (goal <= 1.5)\n",
              median(cases[1].ms) / median(cases[2].ms));
  std::printf("  ratio, as deployed (no preload either):         %.2f\n",
              median(cases[0].ms) / median(cases[3].ms));
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  parse(argc, argv, &settings);
  // A writable array, because mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/qor-service-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string folder = pattern;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("service bench: %u cores, load %.1f %.1f %.1f\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2]);
  int status = 0;
  {
    // Lives in a block of its own, so that its destructor has stopped the service before the
    // folder is removed below.
    Service service;
    if (!service.start(folder, settings.qorauthd)) {
      std::fprintf(stderr, "qorauthd did not start; its log: %s/qorauthd.log\n", folder.c_str());
      // Leaves before the removal, so the log just named can still be read.
      return 1;
    }
    // Its process id, for a profiler to attach to while the rounds run.
    std::printf("qorauthd: process %d\n", static_cast<int>(service.pid()));
    // Output to a pipe or file is buffered; without the flush the process id would show up too
    // late to attach to.
    std::fflush(stdout);
    // One request before the pause, so the first memory figure is of a service that has already
    // been asked for an account.
    fetch(service.socket, "GET", std::string("/v1/sid?name=") + kName);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long idleAtStart = residentKb(service.pid());

    std::printf("\nround trips of GET /v1/sid?name=%s on keep-alive connections: %d rounds of "
                "%.1f s each, the cases interleaved; medians of the rounds\n",
                kName, settings.rounds, settings.seconds);
    const int counts[] = {1, 16, 64};
    std::vector<RoundTrips> rounds[3];
    for (int round = 0; round < settings.rounds; ++round) {
      for (int c = 0; c < 3; ++c) {
        rounds[c].push_back(roundTrips(service.socket, service.pid(), counts[c], settings.seconds));
        // A failed request does not end the run, but the exit status tells of it.
        if (rounds[c].back().failed) status = 1;
      }
    }
    std::printf("  %8s %12s %12s %14s %14s   %s\n", "clients", "median", "p99", "requests/s",
                "service CPU", "requests/s of each round");
    double perSecond[3];
    for (int c = 0; c < 3; ++c) {
      std::vector<double> medians, p99s, rates, cpu;
      std::string each;
      for (const RoundTrips& r : rounds[c]) {
        medians.push_back(r.medianUs);
        p99s.push_back(r.p99Us);
        rates.push_back(r.perSecond);
        cpu.push_back(r.cpuUsPerRequest);
        each += " " + std::to_string(static_cast<long>(r.perSecond));
      }
      perSecond[c] = median(rates);
      std::printf("  %8d %9.1f us %9.1f us %14.0f %8.1f us/req  %s\n", counts[c],
                  median(medians), median(p99s), perSecond[c], median(cpu), each.c_str());
    }
    std::printf("  throughput, 16 clients beside one: %.2fx (goal >= 8 on 16+ cores)\n",
                perSecond[1] / perSecond[0]);

    wholeProcesses(service, settings.runs);

    // The same pause as before the first memory reading, so that the two figures compare.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("\nresident memory of qorauthd, idle for 5 s: %.1f MB after its start, %.1f MB after the "
                "load (goal <= 20 MB)\n",
                static_cast<double>(idleAtStart) / 1024,
                static_cast<double>(residentKb(service.pid())) / 1024);
  }
  std::string remove = "rm -rf '" + folder + "'";
  if (std::system(remove.c_str()) != 0) status = 1;
  return status;
}
