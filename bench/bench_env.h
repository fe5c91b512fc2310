// Shared set-up of the benchmarks: every benchmark runs against account databases through
// nss_wrapper and pam_wrapper, never the machine's own accounts. A benchmark program re-executes
// itself once with the wrappers preloaded.
//
// Benchmarks come in pairs named "<case>/engine" and "<case>/raw": the engine's operation and
// the raw OS call it wraps, on the same data in the same run. scripts/bench prints their ratio.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "plugin/module_entry.h"
#include "framework/requests/access_checker.h"
#include "framework/agent/configuration.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"

namespace bench {

inline std::string fixturePath(const std::string& file) {
  return std::string(QOR_SOURCE_DIR) + "/tests/fixtures/" + file;
}

inline std::string makeScratchDir() {
  char pattern[] = "/tmp/qor-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return dir;
}

// Re-executes the program with nss_wrapper and pam_wrapper over the given databases, and a PAM
// service "qor-agent" that checks passwords against `passdb` with pam_matrix. Returns when the
// wrappers are already in place.
inline void runUnderWrappers(char** argv, const std::string& passwd, const std::string& group,
                             const std::string& passdb) {
  if (std::getenv("QOR_BENCH_WRAPPED") != nullptr) return;
  const std::string pamDir = makeScratchDir();
  {
    std::ofstream service(pamDir + "/qor-agent");
    service << "auth required " << QOR_PAM_MATRIX << " passdb=" << passdb << "\n"
            << "account required " << QOR_PAM_MATRIX << " passdb=" << passdb << "\n";
  }
  setenv("QOR_BENCH_WRAPPED", "1", 1);
  setenv("LD_PRELOAD", QOR_WRAPPER_PRELOAD, 1);
  setenv("NSS_WRAPPER_PASSWD", passwd.c_str(), 1);
  setenv("NSS_WRAPPER_GROUP", group.c_str(), 1);
  setenv("NSS_WRAPPER_HOSTNAME", "testhost", 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", pamDir.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::exit(1);
}

// An agent configuration with a local environment, the system realm as the built-in realm and
// a realm list, which `addRealms` fills when given (the cursor stands on the list).
inline std::unique_ptr<QORMessage> minimalConfiguration(
    const std::function<void(QORMessageIterator&)>& addRealms = nullptr) {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  QORGUID local;
  local.generate();
  QORGUID::Writer::write(*it, qor_tag::kLocalEnvironmentId, local);
  it->addChild(qor_tag::kAuthSection);
  it->addChild(qor_tag::kAuthConfig);
  QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, QORRealm::systemRealmID);
  it->addChild(qor_tag::kRealmList);
  if (addRealms) addRealms(*it);
  return message;
}

// The minimal configuration in a scratch folder, made the agent's local configuration.
inline void useMinimalConfiguration() {
  const std::string dir = makeScratchDir();
  setConfigurationFile(dir + "/agent.xml");
  std::unique_ptr<QORMessage> message = minimalConfiguration();
  saveMessageToConfigurationFile(*message);
  QORConfiguration::setLocalMessage(std::move(message));
}

// The raw side of the name-by-SID cases: getpwuid_r of the fixture user 1000.
inline void getpwuidOfFixtureUser(benchmark::State& state) {
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(1000, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      state.SkipWithError("getpwuid_r failed");
    }
    benchmark::DoNotOptimize(found);
  }
}

// The main of a benchmark program over the fixture accounts: wrappers, a minimal configuration
// (then `prepare`, if given), the engine started with every right granted, the benchmarks run.
inline int runOnFixtureAccounts(int argc, char** argv,
                                const std::function<void()>& prepare = nullptr) {
  runUnderWrappers(argv, fixturePath("passwd"), fixturePath("group"), fixturePath("passdb"));
  useMinimalConfiguration();
  if (prepare) prepare();
  initQORAuthEngineLocal();
  QORAccessChecker::getClientContext().grantAll(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  finiQORAuthEngineLocal();
  return 0;
}

}  // namespace bench
