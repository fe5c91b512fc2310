// A login and a lookup of one directory user at 10,000 and 100,000 users (half as many groups,
// each user in three, as the fixture makes them), in one run: `qorauth authenticate NAME` and
// `qorauth users NAME` beside the raw tools that do the same LDAP work, as whole processes.
// What the figures must show is that neither side grows with the directory: the back end asks
// the server only what its indexes answer.
//
// The raw side of a login is the user's entry found by the service account (ldapsearch), the
// password checked by a bind as that entry (ldapwhoami), then the groups that name the user and
// the groups that name those (two ldapsearch runs, the member attributes of the profile, which
// the server indexes); a lookup is the same without the bind. The user changes with each
// iteration, the same on both sides. QOR_BENCH_DIRECTORY_SCHEMA=rfc2307bis|ad picks another
// profile than rfc2307. When the realm cannot be added or its answers are not what the data
// says, the qorauth side is skipped with the reason and the raw side still runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/directory_bench.h"

namespace {

using directory_bench::BenchDirectory;
using directory_bench::counted;
using directory_bench::DirectorySchema;
using directory_bench::kept;
using directory_bench::ProcessResult;
using directory_bench::said;
using qor_test::LdifGenerator;

constexpr int kSizes[] = {10000, 100000};
constexpr char kUserPassword[] = "bench-user-secret";

struct Sized {
  std::unique_ptr<BenchDirectory> directory;
  std::string userPasswordFile;
  std::string skip;  // why the qorauth side does not run; empty when it does
};

std::map<int, Sized>& sized() {
  static std::map<int, Sized> all;
  return all;
}

// The user of iteration i: spread over the users, past the first four, which the nested chain
// and the loop hold (their groups go deeper than the raw side follows).
int userOf(int users, int64_t i) { return 4 + static_cast<int>((i * 7919) % (users - 4)); }

bool isAd(const BenchDirectory& d) { return d.data().options().schema == DirectorySchema::kAd; }
bool isBis(const BenchDirectory& d) {
  return d.data().options().schema == DirectorySchema::kRfc2307bis;
}

std::string userFilter(const BenchDirectory& d, int user) {
  return std::string(isAd(d) ? "(sAMAccountName=" : "(uid=") + LdifGenerator::userName(user) + ")";
}

std::string groupClasses(const BenchDirectory& d) {
  return isAd(d) ? "(objectClass=group)" : "(|(objectClass=posixGroup)(objectClass=groupOfNames))";
}

// The groups that name the user: by DN (rfc2307bis, ad, and the groupOfNames of rfc2307), by
// name (rfc2307's memberUid) and as primary group (gidNumber).
std::string directGroupsFilter(const BenchDirectory& d, int user) {
  const LdifGenerator& data = d.data();
  std::string terms = "(member=" + data.userDn(user) + ")";
  if (!isAd(d)) {
    if (!isBis(d)) terms += "(memberUid=" + LdifGenerator::userName(user) + ")";
    terms +=
        "(gidNumber=" + std::to_string(LdifGenerator::gidNumber(data.groupsOfUser(user)[0])) + ")";
  }
  return "(&" + groupClasses(d) + "(|" + terms + "))";
}

// The groups that name the user's groups.
std::string parentGroupsFilter(const BenchDirectory& d, int user) {
  std::string terms;
  for (const int j : d.data().groupsOfUser(user)) terms += "(member=" + d.data().groupDn(j) + ")";
  return "(&" + groupClasses(d) + "(|" + terms + "))";
}

std::vector<std::string> groupAttributes(const BenchDirectory& d) {
  if (isAd(d)) return {"sAMAccountName", "objectSid"};
  return {"cn", "gidNumber", "objectSid", "sambaSID"};
}

// The raw tools of one login (`bind`) or lookup of `user`, one process after the other.
std::vector<std::vector<std::string>> rawCommands(const Sized& s, int user, bool bind) {
  const BenchDirectory& d = *s.directory;
  const std::string base = d.data().options().suffix;
  std::vector<std::vector<std::string>> commands;
  commands.push_back(bind ? d.ldapsearch(base, userFilter(d, user), 0, {"1.1"})
                          : d.ldapsearch(base, userFilter(d, user)));
  if (bind) commands.push_back(d.ldapwhoami(d.data().userDn(user), s.userPasswordFile));
  commands.push_back(d.ldapsearch(base, directGroupsFilter(d, user), 0, groupAttributes(d)));
  commands.push_back(d.ldapsearch(base, parentGroupsFilter(d, user), 0, groupAttributes(d)));
  return commands;
}

std::vector<std::string> qorauthCommand(const Sized& s, int user, bool bind,
                                        directory_bench::RunOptions* options) {
  const std::string name = LdifGenerator::userName(user);
  const std::string& realm = s.directory->realmId();
  if (!bind) return s.directory->qorauth({"users", name, "--realm", realm});
  options->input = std::string(kUserPassword) + "\n";
  return s.directory->qorauth({"authenticate", name, "--realm", realm, "--password-stdin"});
}

// Checks once that qorauth logs the user in and finds the groups the data gives it.
std::string checkQorauth(const Sized& s) {
  const int user = userOf(s.directory->data().options().users, 0);
  for (const bool bind : {true, false}) {
    directory_bench::RunOptions options = kept(60000);
    const ProcessResult r = qor_test::runProcess(qorauthCommand(s, user, bind, &options), options);
    if (r.status != 0) return std::string(bind ? "authenticate" : "users") + " failed: " + said(r);
    if (!bind && r.out.find(LdifGenerator::groupName(s.directory->data().groupsOfUser(user)[0])) ==
                     std::string::npos) {
      return "users NAME does not list the user's groups: " + r.out.substr(0, 300);
    }
  }
  return "";
}

void start(int users) {
  qor_test::LdifOptions options;
  options.schema = directory_bench::schemaFromEnvironment();
  options.users = users;
  options.groups = users / 2;
  options.sharedPassword = kUserPassword;
  Sized& s = sized()[users];
  s.directory = std::make_unique<BenchDirectory>(options);
  s.userPasswordFile = s.directory->secretFile("user.pw", kUserPassword);
  s.skip = s.directory->addRealm();
  if (s.skip.empty()) s.skip = checkQorauth(s);
  std::fprintf(stderr, "directory_login: slapd %s (%s), %d users, %d groups%s%s\n",
               s.directory->slapd().url().c_str(), qor_test::schemaName(options.schema), users,
               options.groups, s.skip.empty() ? "" : "; qorauth side skipped: ", s.skip.c_str());
}

// --- the cases ---

void raw(benchmark::State& state, int size, bool bind) {
  const Sized& s = sized().at(size);
  const int users = s.directory->data().options().users;
  int64_t i = 0;
  for (auto _ : state) {
    for (const std::vector<std::string>& argv : rawCommands(s, userOf(users, i), bind)) {
      const ProcessResult r = qor_test::runProcess(argv, counted());
      if (r.status != 0 || (r.outBytes == 0 && argv[0] != "ldapsearch")) {
        state.SkipWithError((argv[0] + " failed: " + r.describe()).c_str());
        return;
      }
    }
    ++i;
  }
}

void engine(benchmark::State& state, int size, bool bind) {
  const Sized& s = sized().at(size);
  if (!s.skip.empty()) {
    state.SkipWithError(("qorauth side skipped: " + s.skip).c_str());
    for (auto _ : state) {
    }
    return;
  }
  const int users = s.directory->data().options().users;
  int64_t i = 0;
  for (auto _ : state) {
    directory_bench::RunOptions options = counted();
    const ProcessResult r =
        qor_test::runProcess(qorauthCommand(s, userOf(users, i++), bind, &options), options);
    if (r.status != 0 || r.outBytes == 0) {
      state.SkipWithError(("qorauth failed: " + r.describe()).c_str());
      break;
    }
  }
}

// Prints as usual and keeps the time of each case: its median over repetitions where the run
// has them, else its one run. The ratios and the growth from 10,000 to 100,000 users close the
// output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;  // "<case>/<size>/<side>"
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        single_[name] = run.GetAdjustedRealTime();
      }
    }
  }
  void printRatios() const {
    std::printf("\n");
    for (const char* name : {"directoryAuthenticate", "directoryUser"}) {
      for (const int size : kSizes) {
        const double e = time(name, size, "engine"), r = time(name, size, "raw");
        if (r <= 0) continue;
        if (e <= 0) {
          std::printf("%s at %d users: raw tools %.1f ms, qorauth skipped\n", name, size, r);
          continue;
        }
        std::printf("%s at %d users: qorauth %.1f ms, raw tools %.1f ms, qorauth/raw %.2f\n", name,
                    size, e, r, e / r);
      }
      const double e0 = time(name, kSizes[0], "engine"), e1 = time(name, kSizes[1], "engine");
      const double r0 = time(name, kSizes[0], "raw"), r1 = time(name, kSizes[1], "raw");
      if (e0 > 0 && e1 > 0 && r0 > 0 && r1 > 0) {
        std::printf("%s from %d to %d users: qorauth x%.2f, raw tools x%.2f\n", name, kSizes[0],
                    kSizes[1], e1 / e0, r1 / r0);
      }
    }
  }

 private:
  double time(const char* name, int size, const char* side) const {
    const std::string key = std::string(name) + "/" + std::to_string(size) + "/" + side;
    for (const auto* times : {&medians_, &single_}) {
      const auto found = times->find(key);
      if (found != times->end()) return found->second;
    }
    return 0;
  }
  std::map<std::string, double> medians_;
  std::map<std::string, double> single_;
};

void registerCases() {
  const struct {
    const char* name;
    bool bind;
  } cases[] = {{"directoryAuthenticate", true}, {"directoryUser", false}};
  // Size first, then the cases of that size, the engine and raw sides of a case next to each
  // other: "<case>/<size>/<side>".
  for (const int size : kSizes) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + "/" + std::to_string(size);
      const bool bind = c.bind;
      benchmark::RegisterBenchmark((name + "/engine").c_str(),
                                   [=](benchmark::State& state) { engine(state, size, bind); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((name + "/raw").c_str(),
                                   [=](benchmark::State& state) { raw(state, size, bind); })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  try {
    for (const int size : kSizes) start(size);
  } catch (const qor_test::SlapdError& e) {
    std::fprintf(stderr, "directory_login: %s\n", e.what());
    return 1;
  }
  registerCases();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  sized().clear();
  return 0;
}
