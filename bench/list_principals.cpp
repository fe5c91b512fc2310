// Listing every user and every group of a large system, with every attribute, through the
// request object, beside the raw NSS enumeration of the same databases. The databases
// (10,000 users, 5,000 groups, supplementary memberships and groups naming groups) are made
// in a scratch folder before the program re-executes itself under nss_wrapper. The request
// object lists both without a sink (the reply holds every principal) and with one that drops
// each batch (the product's way, through qorauth's printer or the service's stream).
#include <grp.h>
#include <pwd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "engine/backend_manager.h"
#include "framework/base/result_codes.h"
#include "framework/messages/principal_batches.h"
#include "plugin/module_entry.h"
#include "framework/requests/access_checker.h"
#include "framework/security/realm.h"
#include "framework/accounts/user_manager.h"
#include "front/authm_local.h"
#include "system/system_backend.h"

namespace {

constexpr int kUsers = 10000;
constexpr int kGroups = 5000;
constexpr int kFirstUid = 20000;
constexpr int kFirstGid = 40000;

std::string userName(int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "user%05d", i);
  return buffer;
}

std::string groupName(int g) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "group%04d", g);
  return buffer;
}

// Every user has a primary group and two supplementary groups; every tenth group also names
// the group before it, so that member groups and memberOf have work to do.
void writeDatabases(const std::string& passwdPath, const std::string& groupPath) {
  std::ofstream passwd(passwdPath);
  for (int i = 0; i < kUsers; ++i) {
    passwd << userName(i) << ":x:" << kFirstUid + i << ":" << kFirstGid + i % kGroups
           << ":User " << i << ",Room " << i % 100 << ":/home/" << userName(i) << ":/bin/sh\n";
  }
  std::vector<std::vector<std::string>> members(kGroups);
  for (int i = 0; i < kUsers; ++i) {
    members[(i * 7 + 1) % kGroups].push_back(userName(i));
    members[(i * 13 + 2) % kGroups].push_back(userName(i));
  }
  for (int g = 10; g < kGroups; g += 10) members[g].push_back(groupName(g - 1));
  std::ofstream group(groupPath);
  for (int g = 0; g < kGroups; ++g) {
    group << groupName(g) << ":x:" << kFirstGid + g << ":";
    for (size_t m = 0; m < members[g].size(); ++m) group << (m ? "," : "") << members[g][m];
    group << "\n";
  }
}

const QORAttributeList kEveryAttribute;

template <bool kGroupsQuery>
void listEngine(benchmark::State& state) {
  QORAuthMLocal request{QORAccessProviderPtr()};
  const size_t expected = kGroupsQuery ? kGroups : kUsers;
  for (auto _ : state) {
    QORPrincipalSet out;
    const int result =
        kGroupsQuery ? request.getGroup(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute)
                     : request.getUser(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute);
    if (result != 0 || out.size() != expected) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expected));
}

// A host's sink that shows nothing: takes each batch as its records and drops it, as a printer
// writing to /dev/null would, without a printer's work.
class DroppingSink : public QORPrincipalSink {
 public:
  int take(const QORMessage&) override { return qor_result::kOk; }
  int takeRecords(const QORPrincipalBatch& batch, uint32_t) override {
    taken += batch.size();
    return qor_result::kOk;
  }
  size_t taken = 0;
};

// The listing as the product runs it: through the request object with a sink set, so that the
// reply holds none of the principals.
template <bool kGroupsQuery>
void listEngineSink(benchmark::State& state) {
  QORAuthMLocal request{QORAccessProviderPtr()};
  const size_t expected = kGroupsQuery ? kGroups : kUsers;
  for (auto _ : state) {
    DroppingSink sink;
    QORPrincipalSinkScope scope(&sink);
    QORPrincipalSet out;
    const int result =
        kGroupsQuery ? request.getGroup(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute)
                     : request.getUser(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute);
    if (result != 0 || sink.taken + out.size() != expected) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(expected));
}

// The same listing straight from the back end, and the user manager's records alone: where the
// time between the request object and the raw enumeration goes.
template <bool kGroupsQuery>
void listBackend(benchmark::State& state) {
  QORAuthMBaseLocalManager manager{QORAccessProviderPtr()};
  QORAuthMSystemLocal backend(manager);
  const size_t expected = kGroupsQuery ? kGroups : kUsers;
  for (auto _ : state) {
    QORPrincipalSet out;
    const int result =
        kGroupsQuery ? backend.getGroup(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute)
                     : backend.getUser(&out, "", "", QORRealm::systemRealmID, &kEveryAttribute);
    if (result != 0 || out.size() != expected) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(out);
  }
}

template <bool kGroupsQuery>
void listUserManager(benchmark::State& state) {
  QORUserMLocal users{QORAccessProviderPtr()};
  const size_t expected = kGroupsQuery ? kGroups : kUsers;
  for (auto _ : state) {
    std::vector<QORUser> userRecords;
    std::vector<QORGroup> groupRecords;
    const int result = kGroupsQuery ? users.getGroup(&groupRecords, QORGroupNameID("", -1))
                                    : users.getUser(&userRecords, QORUserNameID("", -1));
    const size_t count = kGroupsQuery ? groupRecords.size() : userRecords.size();
    if (result != 0 || count != expected) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(userRecords);
    benchmark::DoNotOptimize(groupRecords);
  }
}

void listUsersRaw(benchmark::State& state) {
  for (auto _ : state) {
    size_t count = 0;
    setpwent();
    while (passwd* pw = getpwent()) {
      benchmark::DoNotOptimize(pw->pw_name);
      ++count;
    }
    endpwent();
    if (count != kUsers) state.SkipWithError("getpwent listed another number");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}

void listGroupsRaw(benchmark::State& state) {
  for (auto _ : state) {
    size_t count = 0;
    setgrent();
    while (group* gr = getgrent()) {
      benchmark::DoNotOptimize(gr->gr_name);
      ++count;
    }
    endgrent();
    if (count != kGroups) state.SkipWithError("getgrent listed another number");
  }
  state.SetItemsProcessed(state.iterations() * kGroups);
}

// Prints as usual and remembers the time of each run, so that the ratios can close the output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  void printRatios() const {
    for (const char* name : {"listUsers", "listGroups"}) {
      auto raw = times_.find(std::string(name) + "/raw");
      if (raw == times_.end() || raw->second <= 0) continue;
      for (const char* side : {"engine", "engineSink", "backend", "userManager"}) {
        auto measured = times_.find(std::string(name) + "/" + side);
        if (measured == times_.end()) continue;
        std::printf("%s: %s/raw = %.2f\n", name, side, measured->second / raw->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK_TEMPLATE(listEngine, false)->Name("listUsers/engine")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listEngineSink, false)
    ->Name("listUsers/engineSink")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listBackend, false)->Name("listUsers/backend")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listUserManager, false)
    ->Name("listUsers/userManager")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listUsersRaw)->Name("listUsers/raw")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listEngine, true)->Name("listGroups/engine")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listEngineSink, true)
    ->Name("listGroups/engineSink")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listBackend, true)->Name("listGroups/backend")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(listUserManager, true)
    ->Name("listGroups/userManager")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listGroupsRaw)->Name("listGroups/raw")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (std::getenv("QOR_BENCH_WRAPPED") == nullptr) {
    const std::string dir = bench::makeScratchDir();
    writeDatabases(dir + "/passwd", dir + "/group");
    setenv("QOR_BENCH_LIST_DIR", dir.c_str(), 1);
    bench::runUnderWrappers(argv, dir + "/passwd", dir + "/group", bench::fixturePath("passdb"));
  }
  bench::useMinimalConfiguration();
  initQORAuthEngineLocal();
  QORAccessChecker::getClientContext().grantAll(true);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  finiQORAuthEngineLocal();
  // Only the scratch folder this program made is removed.
  const char* dir = std::getenv("QOR_BENCH_LIST_DIR");
  if (dir != nullptr && std::string(dir).rfind("/tmp/qor-bench-", 0) == 0) {
    std::remove((std::string(dir) + "/passwd").c_str());
    std::remove((std::string(dir) + "/group").c_str());
    std::remove(dir);
  }
  return 0;
}
