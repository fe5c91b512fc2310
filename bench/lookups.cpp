// Name and SID resolution through the request object beside the NSS calls they wrap.
#include <grp.h>
#include <pwd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/bench_env.h"
#include "framework/security/sid.h"
#include "front/authm_local.h"

namespace {

// Times resolving a name to a SID and back through a request object, with the plain NSS call
// reported under the same name prefix for comparison. Request objects, inputs and getSID_raw's
// buffer are made before the timed loops, so the engine rounds cover only the lookup and its
// result objects.
QORAuthName systemName(const char* name) {
  QORAuthName n(name, "");
  n.realmId = QORRealm::systemRealmID;
  return n;
}

void getSID_engine(benchmark::State& state) {
  QORAuthMLocal request{QORAccessProviderPtr()};
  const QORAuthName name = systemName("jdoe");
  for (auto _ : state) {
    QORSID sid;
    if (request.getSID(&sid, name) != 0) state.SkipWithError("getSID failed");
    benchmark::DoNotOptimize(sid);
  }
}

void getSID_raw(benchmark::State& state) {
  // Holds the strings that pw points to, so it must outlive every use of found.
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    passwd pw;
    passwd* found = nullptr;
    // getpwnam_r returns 0 with a null result for an unknown user, so the return code alone would
    // not show a failed lookup.
    if (getpwnam_r("jdoe", &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      state.SkipWithError("getpwnam_r failed");
    }
    benchmark::DoNotOptimize(found);
  }
}

void getAuthName_engine(benchmark::State& state) {
  QORAuthMLocal request{QORAccessProviderPtr()};
  QORSID sid(22, {1, 1000});
  for (auto _ : state) {
    QORAuthName name;
    QORAuthNameType type = QORAuthNameTypeUnknown;
    if (request.getAuthName(&name, &type, sid, &QORRealm::systemRealmID) != 0) {
      state.SkipWithError("getAuthName failed");
    }
    benchmark::DoNotOptimize(name);
  }
}

}  // namespace

BENCHMARK(getSID_engine)->Name("getSID/engine");
BENCHMARK(getSID_raw)->Name("getSID/raw");
BENCHMARK(getAuthName_engine)->Name("getAuthName/engine");
BENCHMARK(bench::getpwuidOfFixtureUser)->Name("getAuthName/raw");

int main(int argc, char** argv) {
  return bench::runOnFixtureAccounts(argc, argv);
}
