// QORAuthMLocal: the authentication-manager request object that the agent creates to serve
// requests on the local host.
//
// Every operation but reconfigure runs as one command: it checks the caller's right, does its
// work under the agent's own token with the back end of the realm concerned (or the realm
// registry), and ends with a result and, for queries, an answer in the reply message.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/backend_manager.h"
#include "framework/authm.h"
#include "framework/export.h"
#include "framework/handles.h"
#include "framework/message.h"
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
  int addToDelFromGroup(const QORAuthName& group, const QORAuthNameSet& members,
                        MemberOperation operation);
  int buildLocalSidToken(QORToken* token, const QORSID& sid);

  QORAuthMBaseLocalManager manager;
};
