// A back end of authentication type 1 for tests: it records every call it gets (with the realm
// it is bound to, whether the agent token was current, and init's `related`), and answers
// with what the test's responder says (0 by default).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/backend_base.h"
#include "engine/factory_registry.h"
#include "framework/security/token.h"

struct RecordedCall {
  std::string op;                  // "init", "addUser", "getUser(name)", "getUser(pattern)", ...
  QORGUID realmId;                 // the realm the back end is bound to (empty before init)
  bool underAgentToken = false;    // the agent token was current during the call
  std::string detail;              // the principal or group name; for init "related" or ""
  QORAuthNameSet members;          // addToGroup / delFromGroup / delUser / delGroup
  const void* backend = nullptr;   // the back end object that got the call
  const void* related = nullptr;   // init only: the related back end, or null
};

class RecordingBackend : public QORAuthMBaseLocal {
 public:
  explicit RecordingBackend(QORAuthMBaseLocalManager& manager) : QORAuthMBaseLocal(manager) {}

  static std::vector<RecordedCall>& calls() {
    static std::vector<RecordedCall> c;
    return c;
  }
  // Decides the result of each call; the default answers 0.
  static std::function<int(const RecordedCall&)>& responder() {
    static std::function<int(const RecordedCall&)> r;
    return r;
  }
  // Fills getAuthName's output name before the call answers; by default the name is left as
  // it was.
  static std::function<void(const RecordedCall&, QORAuthName*)>& authNameFiller() {
    static std::function<void(const RecordedCall&, QORAuthName*)> f;
    return f;
  }
  static void reset() {
    calls().clear();
    responder() = nullptr;
    authNameFiller() = nullptr;
  }
  static const QORRealmList& getWellKnownRealms() {
    static QORRealmList none;
    return none;
  }
  // Registers the factory under type 1 (the caller unregisters it).
  static int registerType1() {
    return QORAuthMBaseLocalFactory::getInstance().registerFactory<RecordingBackend>(
        1, boost::make_shared<QORAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<RecordingBackend>>());
  }

  int init(boost::shared_ptr<QORRealm> r, boost::shared_ptr<QORAuthMBaseLocal> related) override {
    QORAuthMBaseLocal::init(r, related);
    RecordedCall c = make("init", related ? "related" : "");
    c.related = related.get();
    return answer(c);
  }
  int addUser(const QORSecurityPrincipal& user, const std::string&) override {
    return answer(make("addUser", user.name.name.get()));
  }
  int addGroup(const QORSecurityPrincipal& group) override {
    return answer(make("addGroup", group.name.name.get()));
  }
  int getUser(QORPrincipalSet*, const std::string& attribute, const std::string&, const QORGUID&,
              const QORAttributeList*) override {
    return answer(make("getUser(pattern)", attribute));
  }
  int getUser(QORPrincipalSet*, const QORAttributeList*, const QORAuthName& name) override {
    return answer(make("getUser(name)", name.name.get()));
  }
  int getGroup(QORPrincipalSet*, const std::string& attribute, const std::string&,
               const QORGUID&, const QORAttributeList*) override {
    return answer(make("getGroup(pattern)", attribute));
  }
  int getGroup(QORPrincipalSet*, const QORAttributeList*, const QORAuthName& name) override {
    return answer(make("getGroup(name)", name.name.get()));
  }
  int editUser(const QORAuthName& user, const QORSecurityPrincipal&, const std::string&) override {
    return answer(make("editUser", user.name.get()));
  }
  int editGroup(const QORAuthName& group, const QORSecurityPrincipal&) override {
    return answer(make("editGroup", group.name.get()));
  }
  int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) override {
    return answer(make("addToGroup", group.name.get(), members));
  }
  int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) override {
    return answer(make("delFromGroup", group.name.get(), members));
  }
  int delUser(const QORAuthNameSet& users) override {
    return answer(make("delUser", "", users));
  }
  int delGroup(const QORAuthNameSet& groups) override {
    return answer(make("delGroup", "", groups));
  }
  int authenticate(QORToken*, const QORAuthName& name, const std::string&) override {
    return answer(make("authenticate", name.name.get()));
  }
  int getAuthName(QORAuthName* name, QORAuthNameType*, const QORSID& sid,
                  const QORGUID*) override {
    const RecordedCall c = make("getAuthName", sid.toString());
    if (authNameFiller() && name != nullptr) authNameFiller()(c, name);
    return answer(c);
  }
  int getSID(QORSID*, const QORAuthName& name) override {
    return answer(make("getSID", name.name.get()));
  }
  int createToken(QORToken*, const QORSID& sid) override {
    return answer(make("createToken", sid.toString()));
  }

 private:
  RecordedCall make(const std::string& op, const std::string& detail,
                    const QORAuthNameSet& members = QORAuthNameSet()) const {
    RecordedCall c;
    c.op = op;
    c.realmId = realm_ ? realm_->id : QORGUID();
    c.underAgentToken = QORToken::getCurrent() == QORToken::getAgentToken();
    c.detail = detail;
    c.members = members;
    c.backend = this;
    return c;
  }
  static int answer(const RecordedCall& c) {
    calls().push_back(c);
    return responder() ? responder()(c) : 0;
  }
};
