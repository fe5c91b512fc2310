// QORAuthMBaseLocalManager: finds or makes the back end of a realm, for one request object.
//
// It owns the request object's realm registry and a cache of bound back ends by realm id.
// getAuthM never returns an empty pointer: when the realm is unknown, its type has no factory,
// or binding fails, it returns an AuthMInvalid that answers with that failure's code. Error
// back ends are never cached.
//
// Threads: not for concurrent use; it belongs to one request object, used by one caller at a time.
#pragma once

#include <map>

#include <boost/shared_ptr.hpp>

#include "engine/backend_base.h"
#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/requests/handles.h"
#include "framework/messages/message.h"
#include "realms/realms_manager.h"

class QOR_ENGINE_API QORAuthMBaseLocalManager {
 public:
  // The error back end: answers the principal operations with `errorCode`, filling no output
  // and setting no message (the one getAuthM set stays current).
  class QOR_ENGINE_API AuthMInvalid : public QORAuthMBaseLocal {
   public:
    AuthMInvalid(int code, QORAuthMBaseLocalManager& manager);

    int addUser(const QORSecurityPrincipal& user, const std::string& password) override;
    int addGroup(const QORSecurityPrincipal& group) override;
    using QORAuthMBaseLocal::getGroup;
    using QORAuthMBaseLocal::getUser;
    int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                const QORAuthName& name) override;
    int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                 const QORAuthName& name) override;
    int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
                 const std::string& password) override;
    int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) override;
    int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
    int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
    int delUser(const QORAuthNameSet& users) override;
    int delGroup(const QORAuthNameSet& groups) override;
    int authenticate(QORToken* token, const QORAuthName& name,
                     const std::string& password) override;
    int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                    const QORGUID* realmId) override;
    int getSID(QORSID* sid, const QORAuthName& name) override;

    int getErrorCode() const { return errorCode_; }

   private:
    const int errorCode_;
  };

  explicit QORAuthMBaseLocalManager(QORAccessProviderPtr accessProvider);
  ~QORAuthMBaseLocalManager();
  QORAuthMBaseLocalManager(const QORAuthMBaseLocalManager&) = delete;
  QORAuthMBaseLocalManager& operator=(const QORAuthMBaseLocalManager&) = delete;

  QORRealmsManager& getRealmsManager() { return realmsManager_; }

  // The back end of the realm: cached, or made, bound and cached, or an error back end.
  boost::shared_ptr<QORAuthMBaseLocal> getAuthM(const QORGUID& realmId);

  // Reloads the registry from a duplicate of `config` (null: re-read the held message) and
  // drops the cached back ends whose realm is gone. 0, or -1 (cache untouched) when the
  // registry refused the configuration.
  int reconfigure(const QORMessage* config);

  // Drops the cached back end of the realm, if any.
  void dropAuthM(const QORGUID& realmId);

 private:
  boost::shared_ptr<QORAuthMBaseLocal> findRelated(const QORRealm& record) const;

  // Members are destroyed in reverse order: the registry first, then the cached back ends.
  std::map<QORGUID, boost::shared_ptr<QORAuthMBaseLocal>> authMByRealm_;
  QORRealmsManager realmsManager_;
};
