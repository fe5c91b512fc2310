// Loading and saving a configuration of 1,000 directory realms. Loading is the registry's
// reconfigure from the file (XML parse plus realm codecs); its baseline reads the same bytes.
// Saving is the safe replacement of the file; its baseline writes and fsyncs the same bytes in
// place.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "bench/bench_env.h"
#include "engine/factory_registry.h"
#include "framework/security/realm_codec.h"
#include "realms/realms_manager.h"

namespace {

// Measures reading and replacing the agent's configuration file when it holds a long realm list.
// The callback in main saves the message of makeConfiguration, and both load cases read that
// configuration path. The save cases build their message before the loop, so building it is not
// timed; the raw one writes to a sibling file ending in .raw and leaves the configuration itself
// alone.
constexpr int kRealms = 1000;

std::unique_ptr<QORMessage> makeConfiguration() {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  it->addChild(qor_tag::kAuthSection);
  it->addChild(qor_tag::kAuthConfig);
  QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, QORRealm::systemRealmID);
  it->addChild(qor_tag::kRealmList);
  for (int i = 0; i < kRealms; ++i) {
    QORDirRealm realm;
    // Ids are generated on each call, so two configurations built here differ in their realm ids.
    realm.id.generate();
    realm.name = "Directory " + std::to_string(i);
    realm.directory = "ldap://dc" + std::to_string(i) + ".corp.example";
    realm.directoryNumber = 389;
    realm.credentials.login.set("CORP\\svc-agent");
    it->addChild(qor_tag::kRealm);
    QORRealmCodecs::write(*it, realm);
    // Back from this realm to the list; without it realm 1 would be added inside realm 0.
    it->up();
  }
  return message;
}

// Gives an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void load_engine(benchmark::State& state) {
  // One registry serves all rounds, so its construction is not timed and later rounds reconfigure
  // one already configured.
  QORRealmsManager registry(QORAccessProviderPtr(), [] {
    return QORAuthMBaseLocalFactory::getInstance().getWellKnownRealms();
  });
  for (auto _ : state) {
    std::unique_ptr<QORMessage> message;
    // The short circuit keeps reconfigure from running on a message that failed to load.
    if (QORMessage::loadFromFile(getConfigurationFile(), &message) != 0 ||
        registry.reconfigure(std::move(message)) != 0) {
      state.SkipWithError("load failed");
    }
  }
}

void load_raw(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readFile(getConfigurationFile()));
}

void save_engine(benchmark::State& state) {
  auto message = makeConfiguration();
  for (auto _ : state) {
    if (saveMessageToConfigurationFile(*message) != 0) state.SkipWithError("save failed");
  }
}

void save_raw(benchmark::State& state) {
  // Serialized once up front, so the raw rounds time only open, write, fsync and close.
  const std::string bytes = makeConfiguration()->toXml();
  const std::string path = getConfigurationFile() + ".raw";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A short write counts as a failure, and fsync runs only after a full one.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    if (fd >= 0) close(fd);
  }
}

}  // namespace

BENCHMARK(load_engine)->Name("load 1000 realms/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(load_raw)->Name("load 1000 realms/raw")->Unit(benchmark::kMillisecond);
BENCHMARK(save_engine)->Name("save 1000 realms/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(save_raw)->Name("save 1000 realms/raw")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return bench::runOnFixtureAccounts(
      argc, argv, [] { saveMessageToConfigurationFile(*makeConfiguration()); });
}
