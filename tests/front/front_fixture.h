// Shared set-up of the request-object tests: a fresh configuration folder, the engine
// initialised (system back end, type 0), the recording back end under type 1 for directory
// realms, a caller token distinct from the agent's, and helpers to build the agent's local
// configuration with configured realms and hosted environments.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "engine/factory_registry.h"
#include "plugin/module_entry.h"
#include "framework/requests/access_checker.h"
#include "framework/agent/configuration.h"
#include "framework/agent/environment.h"
#include "framework/security/guid.h"
#include "framework/requests/handles.h"
#include "framework/messages/message.h"
#include "framework/messages/message_tags.h"
#include "framework/security/realm.h"
#include "framework/security/realm_codec.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"
#include "front/authm_local.h"
#include "tests/support/recording_backend.h"

namespace front_test {

// An agent that records what it is handed, and under which token.
class RecordingProvider : public QORAccessProviderPrototype {
 public:
  int setConfiguration(const QORConfiguration&) override {
    ++calls;
    underAgentToken = QORToken::getCurrent() == QORToken::getAgentToken();
    return 0;
  }
  int calls = 0;
  bool underAgentToken = false;
};

struct HostedEnvironment {
  QOREID eid;
  QOREID parentEid;  // invalid: no parent
};

inline QOREID newEid() {
  QORGUID g;
  g.generate();
  return QOREID(g);
}

inline boost::shared_ptr<QORDirRealm> dirRealm(const std::string& name) {
  auto realm = boost::make_shared<QORDirRealm>();
  realm->id.generate();
  realm->name = name;
  realm->directory = "ldap://" + name + ".example";
  realm->directoryNumber = 1;
  return realm;
}

// A realm of an authentication type that no factory serves unless a test registers one.
inline boost::shared_ptr<QORRealm> plainRealm(const std::string& name, int type) {
  auto realm = boost::make_shared<QORRealm>();
  realm->id.generate();
  realm->name = name;
  realm->type = type;
  return realm;
}

// Element `tag` below the reply's root, or null.
inline const QORMessageNode* answerChild(const QORRequestReply& reply, uint32_t tag) {
  if (!reply.answer) return nullptr;
  return reply.answer->root().child(tag);
}

inline std::vector<uint32_t> answerTags(const QORRequestReply& reply) {
  std::vector<uint32_t> tags;
  if (reply.answer) {
    for (const QORMessageNode* c = reply.answer->root().firstChild(); c; c = c->nextSibling())
      tags.push_back(c->tag());
  }
  return tags;
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor-front-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    setConfigurationFile(dir_ + "/agent.xml");
    localEid_ = newEid();
    ASSERT_EQ(0, initQORAuthEngineLocal());
    RecordingBackend::reset();
    ASSERT_EQ(0, RecordingBackend::registerType1());
    QORAccessChecker::getClientContext().grantAll(true);
    caller_.userSid = QORSID(22, {1, 4242});
    caller_.name = QORAuthName("caller", "");
    QORToken::setCurrent(caller_);
  }

  void TearDown() override {
    authm_.reset();
    QORAuthMBaseLocalFactory::getInstance().unregisterFactory(1);
    finiQORAuthEngineLocal();
    QORConfiguration::setLocalMessage(nullptr);
    QORAccessChecker::getClientContext().grantAll(false);
    QORAccessChecker::getClientContext().setRights({});
    QORToken::setCurrent(QORToken());
    RecordingBackend::reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The agent configuration: the local environment, the hosted environments, the system realm
  // as built-in realm (unless `builtin` names another) and the configured realms in order.
  std::unique_ptr<QORMessage> buildConfig(const QORRealmList& realms,
                                          const std::vector<HostedEnvironment>& envs = {},
                                          const QORGUID& builtin = QORRealm::systemRealmID) {
    auto message = std::make_unique<QORMessage>();
    auto it = message->createIterator();
    it->addChild(qor_tag::kAgentSection);
    QORGUID::Writer::write(*it, qor_tag::kLocalEnvironmentId, QORGUID(localEid_));
    if (!envs.empty()) {
      it->addChild(qor_tag::kEnvironmentList);
      for (const HostedEnvironment& env : envs) {
        it->addChild(qor_tag::kEnvironment);
        QORGUID::Writer::write(*it, qor_tag::kEnvironmentId, QORGUID(env.eid));
        if (env.parentEid.isValid()) {
          QORGUID::Writer::write(*it, qor_tag::kEnvironmentParentId, QORGUID(env.parentEid));
        }
        it->writeString(qor_tag::kEnvironmentHostname, "hosted");
        it->up();
      }
      it->up();
    }
    it->addChild(qor_tag::kAuthSection);
    it->addChild(qor_tag::kAuthConfig);
    QORGUID::Writer::write(*it, qor_tag::kBuiltinRealmId, builtin);
    it->addChild(qor_tag::kRealmList);
    for (const auto& realm : realms) {
      it->addChild(qor_tag::kRealm);
      EXPECT_EQ(0, QORRealmCodecs::write(*it, *realm));
      it->up();
    }
    return message;
  }

  // Makes the configuration the agent's local one (in memory and in the configuration file)
  // and constructs the request object over it.
  QORAuthMLocal& configure(const QORRealmList& realms,
                           const std::vector<HostedEnvironment>& envs = {},
                           const QORGUID& builtin = QORRealm::systemRealmID,
                           QORAccessProviderPtr provider = QORAccessProviderPtr()) {
    auto message = buildConfig(realms, envs, builtin);
    EXPECT_EQ(0, message->saveToFile(getConfigurationFile()));
    QORConfiguration::setLocalMessage(std::move(message));
    authm_.reset();
    authm_ = std::make_unique<QORAuthMLocal>(provider);
    return *authm_;
  }

  void grantAllBut(int right) {
    std::set<int> rights = {13, 14, 45, 46, 47};
    rights.erase(right);
    QORAccessChecker::getClientContext().grantAll(false);
    QORAccessChecker::getClientContext().setRights(rights);
  }

  // Recorded calls of one operation, in order.
  static std::vector<RecordedCall> callsOf(const std::string& op) {
    std::vector<RecordedCall> found;
    for (const RecordedCall& c : RecordingBackend::calls()) {
      if (c.op == op) found.push_back(c);
    }
    return found;
  }

  const QORRequestReply& reply() const { return authm_->getLastReply(); }

  std::string dir_;
  QOREID localEid_;
  QORToken caller_;
  std::unique_ptr<QORAuthMLocal> authm_;
};

}  // namespace front_test
