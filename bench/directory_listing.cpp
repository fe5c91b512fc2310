// A directory realm beside ldapsearch on the same slapd, both as whole processes: listing
// 10,000 users and 5,000 groups with every attribute (`qorauth --json users|groups --all-attrs
// --realm ID` against `ldapsearch -x -LLL` paged as the back end pages), and a lookup by name
// (`qorauth sid NAME --realm ID` against `ldapsearch` of that one entry). Each side is one
// child process per iteration, its output read and counted the same way; the goal is 1.3x.
//
// The server is a private slapd (bench/directory_bench.h) loaded with generated data
// (tests/support/ldif_generator.h); QOR_BENCH_DIRECTORY_SCHEMA=rfc2307bis|ad picks another
// profile than rfc2307. The qorauth side needs the directory back end: when the realm cannot be
// added or does not list the same entries as ldapsearch, its cases are skipped with the reason
// and the ldapsearch side still runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/directory_bench.h"

namespace {

using directory_bench::counted;
using directory_bench::DirectorySchema;
using directory_bench::kept;
using directory_bench::ProcessResult;
using directory_bench::said;

// QOR_BENCH_DIRECTORY_USERS changes the size (half as many groups), e.g. to read the peak RSS
// of the listings at 1,000 and 100,000 users.
int benchUsers() {
  const char* text = std::getenv("QOR_BENCH_DIRECTORY_USERS");
  const int users = text != nullptr ? std::atoi(text) : 0;
  return users > 0 ? users : 10000;
}
const int kUsers = benchUsers();
const int kGroups = kUsers / 2;
constexpr int kPageSize = 500;

struct Setup {
  std::unique_ptr<directory_bench::BenchDirectory> directory;
  std::string skipListing;  // why qorauth's listings do not run; empty when they do
  std::string skipLookup;   // the same for its lookup
  size_t users = 0;         // what ldapsearch lists: the qorauth side must list as many
  size_t groups = 0;
};

Setup& setup() {
  static Setup s;
  return s;
}

const directory_bench::BenchDirectory& directory() { return *setup().directory; }

bool isAd() { return directory().data().options().schema == DirectorySchema::kAd; }

std::string userFilter() { return isAd() ? "(objectClass=user)" : "(objectClass=posixAccount)"; }
std::string groupFilter() {
  return isAd() ? "(objectClass=group)" : "(|(objectClass=posixGroup)(objectClass=groupOfNames))";
}
std::string nameFilter(const std::string& name) {
  return std::string(isAd() ? "(sAMAccountName=" : "(uid=") + name + ")";
}

// The name of the lookup in iteration i: spread over the users, the same on both sides.
std::string lookupName(int64_t i) {
  return qor_test::LdifGenerator::userName(static_cast<int>((i * 7919) % kUsers));
}

std::vector<std::string> ldapsearch(const std::string& base, const std::string& filter,
                                    bool paged) {
  return directory().ldapsearch(base, filter, paged ? kPageSize : 0);
}

std::vector<std::string> qorauth(std::vector<std::string> args) {
  return directory().qorauth(std::move(args));
}

size_t countEntries(const std::string& ldif) {
  size_t n = ldif.compare(0, 3, "dn:") == 0 ? 1 : 0;
  for (size_t at = ldif.find("\ndn:"); at != std::string::npos; at = ldif.find("\ndn:", at + 1)) {
    ++n;
  }
  return n;
}

// --- set-up ---

void startServer() {
  Setup& s = setup();
  qor_test::LdifOptions options;
  options.schema = directory_bench::schemaFromEnvironment();
  options.users = kUsers;
  options.groups = kGroups;
  s.directory = std::make_unique<directory_bench::BenchDirectory>(options);
  const auto& data = directory().data();
  ProcessResult r =
      qor_test::runProcess(ldapsearch(data.peopleDn(), userFilter(), true), kept(30000));
  s.users = countEntries(r.out);
  r = qor_test::runProcess(ldapsearch(data.groupsDn(), groupFilter(), true), kept(30000));
  s.groups = countEntries(r.out);
  std::fprintf(stderr, "directory_listing: slapd %s (%s), ldapsearch lists %zu users, %zu groups\n",
               directory().slapd().url().c_str(), qor_test::schemaName(options.schema), s.users,
               s.groups);
}

size_t principals(const std::string& out, std::string* problem) {
  const nlohmann::json reply = nlohmann::json::parse(out, nullptr, false);
  if (reply.is_discarded()) {
    *problem = "its output is not JSON";
    return 0;
  }
  const nlohmann::json* list = nullptr;
  if (reply.contains("answer") && reply["answer"].contains("principals")) {
    list = &reply["answer"]["principals"];
  }
  if (list == nullptr || !list->is_array()) {
    *problem = "its reply holds no principals: " + reply.dump().substr(0, 300);
    return 0;
  }
  return list->size();
}

// Checks once that qorauth lists what ldapsearch lists; the reason for skipping otherwise.
std::string checkListings() {
  Setup& s = setup();
  ProcessResult r;
  const struct {
    const char* command;
    size_t expected;
  } listings[] = {{"users", s.users}, {"groups", s.groups}};
  for (const auto& listing : listings) {
    r = qor_test::runProcess(
        qorauth({"--json", listing.command, "--all-attrs", "--realm", directory().realmId()}),
        kept(60000));
    if (r.status != 0) {
      return std::string("qorauth ") + listing.command + " --realm failed: " + said(r);
    }
    std::string problem;
    const size_t n = principals(r.out, &problem);
    if (!problem.empty()) return std::string("qorauth ") + listing.command + ": " + problem;
    if (n != listing.expected) {
      return std::string("qorauth ") + listing.command + " listed " + std::to_string(n) +
             ", ldapsearch " + std::to_string(listing.expected);
    }
  }
  return "";
}

std::string checkLookup() {
  const ProcessResult r = qor_test::runProcess(
      qorauth({"sid", lookupName(0), "--realm", directory().realmId()}), kept(20000));
  if (r.status != 0) return "qorauth sid --realm failed: " + said(r);
  if (r.out.find("S-1-") == std::string::npos) return "qorauth sid printed no SID: " + r.out;
  return "";
}

// --- the cases ---

// The peak RSS of one run in MiB, through /usr/bin/time: a child forked from this process
// would count this process's pages before its exec.
double peakRssMb(const std::vector<std::string>& argv) {
  const std::string report = directory().folder() + "/rss.txt";
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report};
  timed.insert(timed.end(), argv.begin(), argv.end());
  qor_test::runProcess(timed, counted());
  std::FILE* file = std::fopen(report.c_str(), "r");
  long kib = 0;
  if (file != nullptr) {
    if (std::fscanf(file, "%ld", &kib) != 1) kib = 0;
    std::fclose(file);
  }
  return static_cast<double>(kib) / 1024;
}

// Besides the time: the least time to the first byte of output and the peak RSS, as counters.
void runEach(benchmark::State& state, const std::vector<std::string>& argv) {
  double firstByteMs = 0;
  for (auto _ : state) {
    const ProcessResult r = qor_test::runProcess(argv, counted());
    if (r.status != 0 || r.outBytes == 0) {
      state.SkipWithError((argv[0] + " failed: " + r.describe()).c_str());
      break;
    }
    if (firstByteMs == 0 || r.firstOutputMs < firstByteMs) firstByteMs = r.firstOutputMs;
  }
  state.counters["firstByteMs"] = firstByteMs;
  state.counters["peakRssMB"] = peakRssMb(argv);
}

bool skipQorauth(benchmark::State& state, const std::string& reason) {
  if (reason.empty()) return false;
  const std::string text = "qorauth side skipped: " + reason;
  state.SkipWithError(text.c_str());
  for (auto _ : state) {
  }
  return true;
}

void listUsersRaw(benchmark::State& state) {
  runEach(state, ldapsearch(directory().data().peopleDn(), userFilter(), true));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(setup().users));
}

void listGroupsRaw(benchmark::State& state) {
  runEach(state, ldapsearch(directory().data().groupsDn(), groupFilter(), true));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(setup().groups));
}

void listUsersEngine(benchmark::State& state) {
  if (skipQorauth(state, setup().skipListing)) return;
  runEach(state, qorauth({"--json", "users", "--all-attrs", "--realm", directory().realmId()}));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(setup().users));
}

void listGroupsEngine(benchmark::State& state) {
  if (skipQorauth(state, setup().skipListing)) return;
  runEach(state, qorauth({"--json", "groups", "--all-attrs", "--realm", directory().realmId()}));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(setup().groups));
}

void lookupRaw(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    const ProcessResult r = qor_test::runProcess(
        ldapsearch(directory().data().peopleDn(), nameFilter(lookupName(i++)), false), counted());
    if (r.status != 0 || r.outBytes == 0) {
      state.SkipWithError(("ldapsearch failed: " + r.describe()).c_str());
      break;
    }
  }
}

void lookupEngine(benchmark::State& state) {
  if (skipQorauth(state, setup().skipLookup)) return;
  int64_t i = 0;
  for (auto _ : state) {
    const ProcessResult r = qor_test::runProcess(
        qorauth({"sid", lookupName(i++), "--realm", directory().realmId()}), counted());
    if (r.status != 0 || r.outBytes == 0) {
      state.SkipWithError(("qorauth sid failed: " + r.describe()).c_str());
      break;
    }
  }
}

// Prints as usual and remembers the time of each run, so that the ratios can close the output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::string name = run.benchmark_name();  // "<case>/<side>/real_time"
        const size_t suffix = name.rfind("/real_time");
        if (suffix != std::string::npos) name.erase(suffix);
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  void printRatios() const {
    for (const char* name : {"directoryUsers", "directoryGroups", "directoryLookup"}) {
      const auto raw = times_.find(std::string(name) + "/raw");
      const auto engine = times_.find(std::string(name) + "/engine");
      if (raw == times_.end() || raw->second <= 0) continue;
      if (engine == times_.end()) {
        std::printf("%s: qorauth/ldapsearch = - (qorauth side skipped)\n", name);
      } else {
        std::printf("%s: qorauth/ldapsearch = %.2f (goal 1.3)\n", name,
                    engine->second / raw->second);
      }
    }
    for (const std::string* reason : {&setup().skipListing, &setup().skipLookup}) {
      if (!reason->empty()) std::printf("qorauth side skipped: %s\n", reason->c_str());
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(listUsersEngine)
    ->Name("directoryUsers/engine")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listUsersRaw)->Name("directoryUsers/raw")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(listGroupsEngine)
    ->Name("directoryGroups/engine")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listGroupsRaw)->Name("directoryGroups/raw")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lookupEngine)
    ->Name("directoryLookup/engine")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lookupRaw)->Name("directoryLookup/raw")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    startServer();
  } catch (const qor_test::SlapdError& e) {
    std::fprintf(stderr, "directory_listing: %s\n", e.what());
    return 1;
  }
  Setup& s = setup();
  const std::string problem = s.directory->addRealm();
  s.skipListing = problem.empty() ? checkListings() : problem;
  s.skipLookup = problem.empty() ? checkLookup() : problem;
  for (const std::string* reason : {&s.skipListing, &s.skipLookup}) {
    if (!reason->empty()) {
      std::fprintf(stderr, "directory_listing: qorauth side skipped: %s\n", reason->c_str());
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  setup().directory.reset();
  return 0;
}
