// The directory plug-in as the host meets it: loaded beside the engine, its entry points register
// the back end of authentication type 1 and take it away again, and it exports nothing else.
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "directory/module_entry.h"
#include "tests/support/exported_symbols.h"

#include "engine/backend_manager.h"
#include "engine/factory_registry.h"
#include "plugin/module_entry.h"
#include "framework/security/realm.h"

namespace {

using EntryPoint = int (*)();

std::vector<std::string> exportedSymbols(const std::string& library) {
  return qor_test::exportedSymbols(QOR_NM, QOR_CXXFILT, library);
}

class DirectoryPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, initQORAuthEngineLocal());
    handle_ = dlopen(QOR_DIRECTORY_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    init_ = reinterpret_cast<EntryPoint>(dlsym(handle_, "initQORAuthDirectory"));
    fini_ = reinterpret_cast<EntryPoint>(dlsym(handle_, "finiQORAuthDirectory"));
    ASSERT_TRUE(init_ && fini_);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(0, dlclose(handle_));
    }
    finiQORAuthEngineLocal();
  }

  // Whether a directory realm gets a back end from the registry.
  bool directoryServed() {
    QORAuthMBaseLocalManager manager{QORAccessProviderPtr()};
    auto realm = boost::make_shared<QORDirRealm>();
    realm->id.generate();
    return static_cast<bool>(
        QORAuthMBaseLocalFactory::getInstance().createAuthMLocal(realm, manager));
  }

  void* handle_ = nullptr;
  EntryPoint init_ = nullptr;
  EntryPoint fini_ = nullptr;
};

TEST_F(DirectoryPluginTest, InitialisationsNestAndTheLastFinalisationUnregisters) {
  EXPECT_FALSE(directoryServed());
  EXPECT_EQ(0, init_());
  EXPECT_TRUE(directoryServed());
  EXPECT_EQ(0, init_());
  EXPECT_EQ(0, fini_());
  EXPECT_TRUE(directoryServed());
  EXPECT_EQ(0, fini_());
  EXPECT_FALSE(directoryServed());
  EXPECT_EQ(0, fini_());
}

// A back end of the test's own that already serves type 1 when the plug-in starts.
class OtherBackend : public QORAuthMBaseLocal {
 public:
  explicit OtherBackend(QORAuthMBaseLocalManager& manager) : QORAuthMBaseLocal(manager) {}
  static const QORRealmList& getWellKnownRealms() {
    static const QORRealmList none;
    return none;
  }
};

TEST_F(DirectoryPluginTest, ARefusedRegistrationRemovesNothing) {
  using Registry = QORAuthMBaseLocalFactory;
  ASSERT_EQ(0, Registry::getInstance().registerFactory<OtherBackend>(
                   1, boost::make_shared<Registry::AuthMBaseLocalFactoryImpl<OtherBackend>>()));
  EXPECT_EQ(-1, init_());
  EXPECT_EQ(0, fini_());

  QORAuthMBaseLocalManager manager{QORAccessProviderPtr()};
  auto realm = boost::make_shared<QORDirRealm>();
  realm->id.generate();
  auto backend = Registry::getInstance().createAuthMLocal(realm, manager);
  EXPECT_NE(nullptr, dynamic_cast<OtherBackend*>(backend.get()));
  Registry::getInstance().unregisterFactory(1);
}

TEST_F(DirectoryPluginTest, ExportsOnlyItsEntryPoints) {
  const std::vector<std::string> symbols = exportedSymbols(QOR_DIRECTORY_PLUGIN);
  ASSERT_FALSE(symbols.empty()) << "no symbols read from " << QOR_DIRECTORY_PLUGIN;
  const std::set<std::string> entryPoints = {"initQORAuthDirectory", "finiQORAuthDirectory",
                                             "probeQORAuthDirectory", "countQORAuthDirectory",
                                             "downQORAuthDirectory"};
  std::string unexpected;
  for (const std::string& s : symbols) {
    if (entryPoints.count(s) == 0) unexpected += "  " + s + "\n";
  }
  EXPECT_EQ(entryPoints.size(), symbols.size());
  EXPECT_TRUE(unexpected.empty()) << "symbols exported beyond the entry points:\n" << unexpected;
}

// The host's metrics read the counts through a struct whose size it sets: a host built with a
// shorter form gets only the fields it knows, and a size that holds nothing is refused.
TEST_F(DirectoryPluginTest, CountsAndProbeAnswerWithoutDirectories) {
  using Counts = int (*)(QORDirectoryCounts*);
  auto counts = reinterpret_cast<Counts>(dlsym(handle_, "countQORAuthDirectory"));
  auto probe = reinterpret_cast<EntryPoint>(dlsym(handle_, "probeQORAuthDirectory"));
  ASSERT_TRUE(counts && probe);
  ASSERT_EQ(0, init_());
  EXPECT_EQ(0, probe());

  QORDirectoryCounts full;
  std::memset(&full, 0xff, sizeof full);
  full.size = sizeof full;
  ASSERT_EQ(0, counts(&full));
  EXPECT_EQ(sizeof full, full.size);
  EXPECT_EQ(0u, full.directories);
  EXPECT_EQ(0u, full.serviceInUse);
  EXPECT_EQ(0u, full.serversDown);

  QORDirectoryCounts older;
  std::memset(&older, 0xff, sizeof older);
  older.size = offsetof(QORDirectoryCounts, serviceIdle);
  ASSERT_EQ(0, counts(&older));
  EXPECT_EQ(0u, older.directories);
  EXPECT_EQ(0xffffffffu, older.serviceIdle) << "a field past the caller's size was written";

  QORDirectoryCounts empty{};
  empty.size = sizeof empty.size;
  EXPECT_EQ(-1, counts(&empty));
  EXPECT_EQ(-1, counts(nullptr));
  EXPECT_EQ(0, fini_());
}

}  // namespace
