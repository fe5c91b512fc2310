// A back-end cache hit in the manager: what every request pays to find its back end. Its
// baseline is a lookup in a std::map of the same key type.
#include <benchmark/benchmark.h>

#include <map>

#include <boost/make_shared.hpp>

#include "bench/bench_env.h"
#include "engine/backend_manager.h"

namespace {

void getAuthM_engine(benchmark::State& state) {
  QORAuthMBaseLocalManager manager{QORAccessProviderPtr()};
  manager.getAuthM(QORRealm::systemRealmID);  // the miss that fills the cache
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.getAuthM(QORRealm::systemRealmID));
  }
}

void getAuthM_raw(benchmark::State& state) {
  std::map<QORGUID, boost::shared_ptr<int>> map{{QORRealm::systemRealmID, boost::make_shared<int>(1)}};
  for (auto _ : state) {
    auto it = map.find(QORRealm::systemRealmID);
    boost::shared_ptr<int> copy = it->second;
    benchmark::DoNotOptimize(copy);
  }
}

}  // namespace

BENCHMARK(getAuthM_engine)->Name("getAuthM cache hit/engine");
BENCHMARK(getAuthM_raw)->Name("getAuthM cache hit/raw");

int main(int argc, char** argv) {
  return bench::runOnFixtureAccounts(argc, argv);
}
