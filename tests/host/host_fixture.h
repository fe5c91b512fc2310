// A fresh folder with a configuration path of its own for each qorauth test, and readers of
// what qorauth leaves there: the configuration's realms and the protected store's entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/agent/configuration.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/guid.h"
#include "framework/storage/protected_storage.h"
#include "tests/host/qorauth_runner.h"

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorauth-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    folder_ = pattern;
    config_ = (folder_ / "agent.xml").string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  QorauthRun run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", config_});
    return runQorauth(args, input);
  }

  // The ids of the configured realms (1957 elements) in the configuration file.
  std::vector<std::string> configuredRealmIds() const {
    std::vector<std::string> ids;
    std::unique_ptr<QORMessage> message;
    if (QORMessage::loadFromFile(config_, &message) != 0) return ids;
    auto it = message->createIterator();
    if (it->enterChild(qor_tag::kAgentSection) != 0 || it->enterChild(qor_tag::kAuthSection) != 0 ||
        it->enterChild(qor_tag::kAuthConfig) != 0 || it->enterChild(qor_tag::kRealmList) != 0 ||
        it->enterFirstChildTagged(qor_tag::kRealm) != 0)
      return ids;
    do {
      QORGUID id;
      auto child = it->clone();
      if (child->enterChild(qor_tag::kRealmId) == 0 && QORGUID::Reader::read(*child, &id) == 0)
        ids.push_back(id.toString());
    } while (it->nextSiblingTagged(qor_tag::kRealm) == 0);
    return ids;
  }

  // Whether the protected store beside the configuration holds an entry under `key`.
  bool storeHolds(const std::string& key) const {
    setConfigurationFile(config_);
    std::string login, password;
    return QORProtectedStorage::getLogin(key, &login, &password) == 0;
  }

  // How many entries the protected store holds: the count that follows its 8-byte magic.
  size_t storeEntryCount() const {
    std::ifstream in(config_ + ".secrets", std::ios::binary);
    unsigned char header[12] = {0};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return size_t{header[8]} | size_t{header[9]} << 8 | size_t{header[10]} << 16 |
           size_t{header[11]} << 24;
  }

  std::filesystem::path folder_;
  std::string config_;
};
