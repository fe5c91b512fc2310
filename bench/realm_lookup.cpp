// Name of a SID through the request object with many configured realms: the search asks every
// configured realm before the system realm, so its cost grows with the realm list, and must grow
// linearly (1,000 and 10,000 directory realms). The raw side is the NSS call that answers in the
// end.
#include <pwd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "framework/security/realm_codec.h"
#include "framework/security/sid.h"
#include "front/authm_local.h"

namespace {

std::unique_ptr<QORMessage> configurationWith(int realms) {
  return bench::minimalConfiguration([realms](QORMessageIterator& it) {
    for (int i = 0; i < realms; ++i) {
      QORDirRealm realm;
      realm.id.generate();
      realm.name = "Directory " + std::to_string(i);
      realm.directory = "ldap://dc" + std::to_string(i) + ".corp.example";
      realm.directoryNumber = 389;
      it.addChild(qor_tag::kRealm);
      QORRealmCodecs::write(it, realm);
      it.up();
    }
  });
}

void nameBySid_engine(benchmark::State& state, int realms) {
  QORConfiguration::setLocalMessage(configurationWith(realms));
  QORAuthMLocal request{QORAccessProviderPtr()};
  const QORSID sid(22, {1, 1000});
  for (auto _ : state) {
    QORAuthName name;
    QORAuthNameType type = QORAuthNameTypeUnknown;
    if (request.getAuthName(&name, &type, sid, nullptr) != 0) state.SkipWithError("no name");
    benchmark::DoNotOptimize(name);
  }
  state.counters["realms"] = realms;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::runOnFixtureAccounts(argc, argv, [] {
    for (int realms : {1000, 10000}) {
      const std::string name = "nameBySid/realms:" + std::to_string(realms);
      benchmark::RegisterBenchmark((name + "/engine").c_str(), nameBySid_engine, realms)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((name + "/raw").c_str(), bench::getpwuidOfFixtureUser)
          ->Unit(benchmark::kMicrosecond);
    }
  });
}
