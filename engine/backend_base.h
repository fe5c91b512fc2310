// QORAuthMBaseLocal: the common base of every back end.
//
// A back end serves one realm record for the back-end manager that made it. Every principal and
// token operation that a derived class does not provide answers -7 "Not implemented"; the four
// realm operations go to the manager's realm registry whatever realm the back end serves.
#pragma once

#include <boost/shared_ptr.hpp>

#include "framework/requests/authm.h"
#include "framework/base/export.h"
#include "framework/security/realm.h"

class QORAuthMBaseLocalManager;

class QOR_ENGINE_API QORAuthMBaseLocal : public virtual QORAuthMBase {
 public:
  // The manager must outlive the back end (it owns it through its cache).
  explicit QORAuthMBaseLocal(QORAuthMBaseLocalManager& manager);
  QORAuthMBaseLocal(const QORAuthMBaseLocal& other);
  QORAuthMBaseLocal& operator=(const QORAuthMBaseLocal&) = delete;
  ~QORAuthMBaseLocal() override;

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

  // Binds the back end to its realm; `related` is a cached back end of the same directory
  // connection, if any (unused here). 0 on success.
  virtual int init(boost::shared_ptr<QORRealm> realm, boost::shared_ptr<QORAuthMBaseLocal> related);

  // The bound record (empty before init).
  boost::shared_ptr<QORRealm> getRealm() const { return realm_; }

  // Whether the name's realm is a directory realm (type 1) of the registry.
  bool isLDAPAccount(const QORAuthName& name);

 protected:
  boost::shared_ptr<QORRealm> realm_;
  QORAuthMBaseLocalManager& manager_;

 private:
  int notImplemented();
};
