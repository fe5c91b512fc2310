// The directory plug-in as the host meets it: loaded beside the engine, its entry points register
// the back end of authentication type 1 and take it away again, and it exports nothing else.
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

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
  std::string unexpected;
  for (const std::string& s : symbols) {
    if (s != "initQORAuthDirectory" && s != "finiQORAuthDirectory") unexpected += "  " + s + "\n";
  }
  EXPECT_EQ(2u, symbols.size());
  EXPECT_TRUE(unexpected.empty()) << "symbols exported beyond the entry points:\n" << unexpected;
}

}  // namespace
