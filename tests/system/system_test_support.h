// Shared set-up of the system back-end tests: a local configuration whose local environment
// is this (wrapped) machine, a back-end manager without access provider, a user manager that
// records what it is asked and answers what the test says, and the fixture account databases.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "engine/backend_manager.h"
#include "plugin/module_entry.h"
#include "framework/agent/configuration.h"
#include "framework/base/error.h"
#include "framework/security/guid.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/accounts/user_manager.h"
#include "system/system_backend.h"

namespace system_test {

// A local configuration message with local environment `localEid`, the system realm built in
// and no configured realms.
inline std::unique_ptr<QORMessage> localConfig(const QORGUID* localEid) {
  auto message = std::make_unique<QORMessage>();
  auto it = message->createIterator();
  it->addChild(qor_tag::kAgentSection);
  if (localEid != nullptr) QORGUID::Writer::write(*it, qor_tag::kLocalEnvironmentId, *localEid);
  it->addChild(qor_tag::kAuthSection);
  it->addChild(qor_tag::kAuthConfig);
  QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, QORRealm::systemRealmID);
  it->addChild(qor_tag::kRealmList);
  return message;
}

inline std::string scratchDir() {
  char pattern[] = "/tmp/qor-system-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir != nullptr ? dir : "/tmp";
}

// The engine initialised, a configuration in a scratch folder, and a manager for back ends.
class SystemBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initQORAuthEngineLocal();
    dir_ = scratchDir();
    setConfigurationFile(dir_ + "/agent.xml");
    localEid_.generate();
    std::unique_ptr<QORMessage> config = localConfig(&localEid_);
    ASSERT_EQ(saveMessageToConfigurationFile(*config), 0);
    QORConfiguration::setLocalMessage(std::move(config));
    manager_ = std::make_unique<QORAuthMBaseLocalManager>(QORAccessProviderPtr());
  }
  void TearDown() override {
    manager_.reset();
    QORConfiguration::setLocalMessage(nullptr);
    finiQORAuthEngineLocal();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
  }

  QORAuthMSystemLocal realBackend() { return QORAuthMSystemLocal(*manager_); }

  std::string dir_;
  QORGUID localEid_;
  std::unique_ptr<QORAuthMBaseLocalManager> manager_;
};

// A user manager that records the keys it gets and answers from the test's lists and codes.
class FakeUserManager : public QORUserM {
 public:
  std::vector<std::string> authenticated;  // keys of authenticate, in call order
  std::vector<std::string> userKeys, groupKeys;
  int authenticateCode = 0;
  int userCode = 0, groupCode = 0;
  std::vector<QORUser> users;
  std::vector<QORGroup> groups;

  int groupDelUser(const QORGroupNameID&, const QORUserNameID&) override { return -7; }
  int addUser(const QORUser&, const std::string&) override { return -7; }
  int delUser(const QORUserNameID&) override { return -7; }
  int editUser(const QORUserNameID&, const QORUser&, const std::string&) override { return -7; }
  int delGroup(const QORGroupNameID&) override { return -7; }
  int addGroup(const QORGroup&) override { return -7; }
  int getUser(std::vector<QORUser>* out, const QORUserNameID& key) override {
    userKeys.push_back(key.name);
    if (userCode != 0) return userCode;
    out->insert(out->end(), users.begin(), users.end());
    return 0;
  }
  int groupAddUser(const QORGroupNameID&, const QORUserNameID&) override { return -7; }
  int getGroup(std::vector<QORGroup>* out, const QORGroupNameID& key) override {
    groupKeys.push_back(key.name);
    if (groupCode != 0) return groupCode;
    out->insert(out->end(), groups.begin(), groups.end());
    return 0;
  }
  int editGroup(const QORGroupNameID&, const QORGroup&) override { return -7; }
  int groupSetUsers(const QORGroupNameID&, const std::vector<QORUserNameID>&) override {
    return -7;
  }
  int getLimits(QORUserLimits*) override { return -7; }
  int authenticate(QORToken*, const QORUserNameID& user, const std::string&,
                   const std::string& extra) override {
    authenticated.push_back(user.name + (extra.empty() ? "" : "|" + extra));
    if (authenticateCode != 0) setErrorMessage("fake refusal");
    return authenticateCode;
  }
};

// One line of a fixture passwd or group file: the name and the numeric id.
struct FixtureAccount {
  std::string name;
  uint32_t id;
};

inline std::vector<FixtureAccount> fixtureAccounts(const std::string& file) {
  const char* root = std::getenv("QOR_FIXTURES");
  std::vector<FixtureAccount> out;
  if (root == nullptr) return out;
  std::ifstream in(std::string(root) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string name, password, id;
    if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
        std::getline(fields, id, ':')) {
      out.push_back({name, static_cast<uint32_t>(std::stoul(id))});
    }
  }
  return out;
}

inline QORAuthName name(const std::string& text, const std::string& domain = std::string()) {
  return QORAuthName(text, domain);
}

}  // namespace system_test
