// The engine as the agent meets it: a library loaded at run time whose two entry points are
// found by name. Registration is observed through the registry that the plug-in exports.
#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "framework/security/realm.h"

// The registry's class is only named: a call through a pointer of another function type than
// the function's own is undefined (clang's sanitizer stops there), and the type names it.
class QORAuthMBaseLocalFactory;

namespace {

using EntryPoint = int (*)();
// QORAuthMBaseLocalFactory::getInstance() and getWellKnownRealms() const, reached by their
// mangled names: under the Itanium C++ ABI a member function takes `this` as its first
// argument, and a class result is returned the same way as from a free function.
using GetInstance = QORAuthMBaseLocalFactory& (*)();
using GetWellKnownRealms = QORRealmList (*)(const QORAuthMBaseLocalFactory*);

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(0, dlclose(handle_));
    }
  }

  void open() {
    handle_ = dlopen(QOR_ENGINE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    init_ = symbol<EntryPoint>("initQORAuthEngineLocal");
    fini_ = symbol<EntryPoint>("finiQORAuthEngineLocal");
    getInstance_ = symbol<GetInstance>("_ZN24QORAuthMBaseLocalFactory11getInstanceEv");
    getWellKnownRealms_ =
        symbol<GetWellKnownRealms>("_ZNK24QORAuthMBaseLocalFactory18getWellKnownRealmsEv");
  }

  template <class F>
  F symbol(const char* name) {
    void* address = dlsym(handle_, name);
    EXPECT_NE(nullptr, address) << name << ": " << dlerror();
    return reinterpret_cast<F>(address);
  }

  // Whether the system realm stands in the registry (as its only well-known realm).
  bool systemRegistered() {
    const QORRealmList list = getWellKnownRealms_(&getInstance_());
    if (list.empty()) return false;
    EXPECT_EQ(1u, list.size());
    EXPECT_EQ(QORRealm::systemRealmID, list.front()->id);
    return true;
  }

  void* handle_ = nullptr;
  EntryPoint init_ = nullptr;
  EntryPoint fini_ = nullptr;
  GetInstance getInstance_ = nullptr;
  GetWellKnownRealms getWellKnownRealms_ = nullptr;
};

TEST_F(PluginTest, InitialisationsNestAndTheLastFinalisationUnregisters) {
  ASSERT_TRUE(init_ && fini_ && getInstance_ && getWellKnownRealms_);
  EXPECT_FALSE(systemRegistered());

  EXPECT_EQ(0, init_());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(0, init_());
  EXPECT_EQ(0, fini_());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(0, fini_());
  EXPECT_FALSE(systemRegistered());
}

TEST_F(PluginTest, ASurplusFinalisationIsHarmless) {
  ASSERT_TRUE(init_ && fini_ && getInstance_ && getWellKnownRealms_);
  EXPECT_EQ(0, fini_());
  EXPECT_EQ(0, fini_());
  EXPECT_FALSE(systemRegistered());

  EXPECT_EQ(0, init_());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(0, fini_());
  EXPECT_FALSE(systemRegistered());
}

TEST_F(PluginTest, TheLibraryCanBeUnloadedAndLoadedAgain) {
  ASSERT_TRUE(init_ && fini_);
  EXPECT_EQ(0, init_());
  EXPECT_EQ(0, fini_());
  ASSERT_EQ(0, dlclose(handle_));
  handle_ = nullptr;

  open();
  ASSERT_TRUE(init_ && fini_ && getInstance_ && getWellKnownRealms_);
  EXPECT_EQ(0, init_());
  EXPECT_TRUE(systemRegistered());
  EXPECT_EQ(0, fini_());
  EXPECT_FALSE(systemRegistered());
}

}  // namespace
