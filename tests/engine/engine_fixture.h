// What the engine tests share: realm records with recognisable ids, a configuration message that
// lists them, and a fixture that starts every test with the module initialised and no local
// configuration (so nothing is read from the machine's agent configuration).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "engine/factory_registry.h"
#include "plugin/module_entry.h"
#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/security/realm_codec.h"
#include "tests/support/recording_backend.h"

inline QORGUID testRealmId(uint64_t n) { return QORGUID(0x7e577e577e577e57ull, n); }

inline boost::shared_ptr<QORRealm> plainRealm(uint64_t n, int type) {
  auto r = boost::make_shared<QORRealm>();
  r->id = testRealmId(n);
  r->type = type;
  r->name = "realm" + std::to_string(n);
  return r;
}

inline boost::shared_ptr<QORDirRealm> dirRealm(uint64_t n, const std::string& directory,
                                               int directoryNumber, const char* login) {
  auto r = boost::make_shared<QORDirRealm>();
  r->id = testRealmId(n);
  r->name = "dir" + std::to_string(n);
  r->directory = directory;
  r->directoryNumber = directoryNumber;
  if (login != nullptr) r->credentials.login.set(login);
  return r;
}

// 1307 / 1858 / 1021 with the system realm as built-in realm and one 1957 element per record.
inline std::unique_ptr<QORMessage> realmConfig(const QORRealmList& realms) {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  it->addChild(qor_tag::kAuthSection);
  it->addChild(qor_tag::kAuthConfig);
  EXPECT_EQ(0, QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, QORRealm::systemRealmID));
  it->addChild(qor_tag::kRealmList);
  for (const auto& realm : realms) {
    it->addChild(qor_tag::kRealm);
    EXPECT_EQ(0, QORRealmCodecs::write(*it, *realm));
    it->up();
  }
  return message;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORConfiguration::setLocalMessage(nullptr);
    initQORAuthEngineLocal();
    RecordingBackend::reset();
    clearErrorMessage();
  }
  void TearDown() override {
    QORAuthMBaseLocalFactory::getInstance().unregisterFactory(1);
    finiQORAuthEngineLocal();
    RecordingBackend::reset();
  }
};
