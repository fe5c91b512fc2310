// Shared setup of the realm registry tests: a fresh folder with the agent configuration file,
// the system back end registered, the log captured, and builders of configuration messages.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/factory_registry.h"
#include "plugin/module_entry.h"
#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/base/log.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/security/realm_codec.h"
#include "realms/realms_manager.h"

// The well-known realms as the back-end manager hands them to its registry: those of the
// registered back-end classes.
inline QORRealmsManager::WellKnownRealmSource registeredRealms() {
  return [] { return QORAuthMBaseLocalFactory::getInstance().getWellKnownRealms(); };
}

// What a configuration holds around its realm list.
struct ConfigShape {
  bool agentSection = true;
  bool authSection = true;
  bool authConfig = true;
  bool realmList = true;
  bool hasBuiltinId = false;
  QORGUID builtinId;
};

inline ConfigShape withBuiltin(const QORGUID& id) {
  ConfigShape shape;
  shape.hasBuiltinId = true;
  shape.builtinId = id;
  return shape;
}

inline QORGUID newId() {
  QORGUID id;
  EXPECT_EQ(id.generate(), 0);
  return id;
}

inline boost::shared_ptr<QORRealm> plainRealm(const QORGUID& id, const std::string& name,
                                              int type = 1) {
  auto realm = boost::make_shared<QORRealm>();
  realm->id = id;
  realm->type = type;
  realm->name = name;
  return realm;
}

inline boost::shared_ptr<QORDirRealm> dirRealm(const QORGUID& id, const std::string& name,
                                               const std::string& directory,
                                               const std::string& login) {
  auto realm = boost::make_shared<QORDirRealm>();
  realm->id = id;
  realm->name = name;
  realm->directory = directory;
  realm->directoryNumber = 389;
  realm->credentials.login.set(login);
  return realm;
}

// A configuration message holding `realms` as 1957 elements in order.
inline std::unique_ptr<QORMessage> makeConfig(const QORRealmList& realms,
                                              const ConfigShape& shape = ConfigShape()) {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  if (!shape.agentSection) return message;
  it->addChild(qor_tag::kAgentSection);
  if (!shape.authSection) return message;
  it->addChild(qor_tag::kAuthSection);
  if (!shape.authConfig) return message;
  it->addChild(qor_tag::kAuthConfig);
  if (shape.hasBuiltinId) {
    EXPECT_EQ(QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, shape.builtinId), 0);
  }
  if (!shape.realmList) return message;
  it->addChild(qor_tag::kRealmList);
  for (const auto& realm : realms) {
    it->addChild(qor_tag::kRealm);
    EXPECT_EQ(QORRealmCodecs::write(*it, *realm), 0);
    it->up();
  }
  return message;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of the 1957 elements of a configuration message, in order; an element that does
// not parse fails the test.
inline QORRealmList realmsIn(const QORMessage& message) {
  QORRealmList out;
  auto it = message.createIterator();
  if (it->enterChild(qor_tag::kAgentSection) != 0 || it->enterChild(qor_tag::kAuthSection) != 0 ||
      it->enterChild(qor_tag::kAuthConfig) != 0 || it->enterChild(qor_tag::kRealmList) != 0 ||
      it->enterFirstChildTagged(qor_tag::kRealm) != 0)
    return out;
  do {
    boost::shared_ptr<QORRealm> record;
    EXPECT_EQ(QORRealmCodecs::parse(*it, &record), 0);
    if (record) out.push_back(record);
  } while (it->nextSiblingTagged(qor_tag::kRealm) == 0);
  return out;
}

inline std::vector<QORGUID> idsOf(const QORRealmList& list) {
  std::vector<QORGUID> ids;
  for (const auto& r : list) ids.push_back(r->id);
  return ids;
}

class RealmRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor-realms-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/agent.xml";
    setConfigurationFile(path_);
    QORConfiguration::setLocalMessage(nullptr);
    ASSERT_EQ(initQORAuthEngineLocal(), 0);
    previousSink_ = Logger::setSink([this](const std::string& line) { logLines_.push_back(line); });
    clearErrorMessage();
  }

  void TearDown() override {
    Logger::setSink(previousSink_);
    QORConfiguration::setLocalMessage(nullptr);
    finiQORAuthEngineLocal();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  static QORRealmList wellKnown() {
    return QORAuthMBaseLocalFactory::getInstance().getWellKnownRealms();
  }

  // Writes `message` as the configuration file and makes it the local configuration.
  void install(const QORMessage& message) {
    ASSERT_EQ(message.saveToFile(path_), 0);
    QORConfiguration::setLocalMessage(message.duplicate(0));
  }

  // Files of the folder other than the configuration, its lock and protected storage:
  // leftovers.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name != "agent.xml" && name != "agent.xml.secrets" && name != "agent.xml.key" &&
          name != "agent.xml.lock")
        out.push_back(name);
    }
    return out;
  }

  bool logMentions(const std::string& text) const {
    for (const auto& line : logLines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string dir_;
  std::string path_;
  std::vector<std::string> logLines_;
  Logger::Sink previousSink_;
};
