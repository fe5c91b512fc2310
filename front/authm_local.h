// QORAuthMLocal: the authentication-manager request object that the agent creates to serve
// requests on the local host.
//
// Every operation but reconfigure runs as one command: it checks the caller's right, does its
// work under the agent's own token with the back end of the realm concerned (or the realm
// registry), and ends with a result and, for queries, an answer in the reply message.
//
// Threads: takes no locks. A request object and what it owns is used by one caller at a time;
// several request objects may serve several threads, each with its own client context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/backend_manager.h"
#include "framework/requests/authm.h"
#include "framework/base/export.h"
#include "framework/requests/handles.h"
#include "framework/messages/message.h"
#include "framework/messages/msg_writer.h"
#include "framework/requests/request_error.h"
#include "front/request_modificator_local.h"

class QOR_ENGINE_API QORAuthMLocal : public QORRequestModificatorLocal<QORAuthM>,
                                     public virtual QORRequestModificator<QORAuthM>,
                                     public virtual QORRequest,
                                     public virtual QORRequestModificatorImpl<QORAuthM>,
                                     public virtual QORAuthMBase,
                                     public virtual QORAuthM {
 public:
  explicit QORAuthMLocal(QORAccessProviderPtr accessProvider);
  ~QORAuthMLocal() override;
  QORAuthMLocal(const QORAuthMLocal&) = delete;
  QORAuthMLocal& operator=(const QORAuthMLocal&) = delete;

  // Rights of the calling client that the operations need; public so that a host can tell
  // before a request whether its client may edit the realm list.
  static constexpr int kNoRight = 0;
  static constexpr int kRightReadRealms = 13;
  static constexpr int kRightEditRealms = 14;
  static constexpr int kRightQueryPrincipals = 45;
  static constexpr int kRightChangePrincipals = 46;
  static constexpr int kRightAuthenticate = 47;

  QORAuthM* getThis() override { return this; }

  int addUser(const QORSecurityPrincipal& user, const std::string& password) override;
  int addGroup(const QORSecurityPrincipal& group) override;
  int getUser(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
              const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
              const QORAuthName& name) override;
  int getGroup(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
               const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
               const QORAuthName& name) override;
  int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
               const std::string& password) override;
  int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) override;
  int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  int delUser(const QORAuthNameSet& users) override;
  int delGroup(const QORAuthNameSet& groups) override;
  int authenticate(QORToken* token, const QORAuthName& name, const std::string& password) override;
  int addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) override;
  int delRealm(const QORGUID& id) override;
  int getRealm(QORRealmList* out) override;
  int setRealm(const QORRealm& realm, const std::string* password) override;
  int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                  const QORGUID* realmId) override;
  int getSID(QORSID* sid, const QORAuthName& name) override;
  int createToken(QORToken* token, const QORSID& sid) override;

  // Hands a new configuration to the live object (not a command; no rights check). 0, or the
  // manager's -1.
  int reconfigure(QORMessage* message);

 private:
  using MemberOperation = int (QORAuthMBase::*)(const QORAuthName&, const QORAuthNameSet&);
  using NameSetOperation = int (QORAuthMBase::*)(const QORAuthNameSet&);
  int addToDelFromGroup(const QORAuthName& group, const QORAuthNameSet& members,
                        MemberOperation operation);
  int delPrincipals(const QORAuthNameSet& names, NameSetOperation operation);
  int buildLocalSidToken(QORToken* token, const QORSID& sid);
  int searchAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid);
  bool authenticateInRealm(QORToken* token, const QORGUID& realmId, const std::string& password);
  bool authenticateAutomatic(QORToken* token, const std::string& password);

  // Opens the command and decides whether the operation goes on. It does not when the
  // arguments broke the contract (-1 "Invalid argument") or the client lacks `right` (414;
  // kNoRight skips the check); the command has then ended and *result holds what ending it
  // returned. Nothing else has happened by then: no token switch, no back end made.
  bool openCommand(bool argumentsValid, int right, int* result);
  // Ends the command without answer.
  int endWith(int code);
  // Whether `realmId` names a directory realm (one that claimed a SID it could not look up).
  bool claimedByDirectory(const QORGUID& realmId);
  // Ends the command with `value` answered under `tag`; the value is read when the answer is
  // written, so it must outlive the call.
  template <class T>
  int endWithAnswer(const T* value, uint32_t tag, int code) {
    return endCommandWithAnswer(std::make_unique<QORMsgWriterData<T>>(value, tag),
                                QORRequestErrorData(code, ""));
  }

  QORAuthMBaseLocalManager manager_;
};
