// QORAuthMBaseLocal: the common base of every back end.
//
// A back end serves one realm record for the back-end manager that made it. Every principal and
// token operation that a derived class does not provide answers -7 "Not implemented"; the four
// realm operations go to the manager's realm registry whatever realm the back end serves.
//
// Threads: none of its own state is locked; a back end belongs to one request object and is used by
// one caller at a time.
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

  // The principal and token operations answer what QORAuthMBase says for the realm this back
  // end serves; here each one answers -7 "Not implemented" and fills nothing.
  // Adds a user of the bound realm. 0, or the back end's code; here -7.
  int addUser(const QORSecurityPrincipal& user, const std::string& password) override;
  // Adds a group of the bound realm. 0, or the back end's code; here -7.
  int addGroup(const QORSecurityPrincipal& group) override;
  // Appends the users whose attribute matches the pattern. 0; -1 null out; here -7.
  int getUser(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
              const QORGUID& realmId, const QORAttributeList* attributes) override;
  // Appends the user of that name. 0; -5 not found; here -7.
  int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
              const QORAuthName& name) override;
  // Appends the groups whose attribute matches the pattern. 0; -1 null out; here -7.
  int getGroup(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
               const QORGUID& realmId, const QORAttributeList* attributes) override;
  // Appends the group of that name. 0; -5 not found; here -7.
  int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
               const QORAuthName& name) override;
  // Replaces a user's record (and password when not empty). 0; -5 not found; here -7.
  int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
               const std::string& password) override;
  // Replaces a group's record. 0; -5 not found; here -7.
  int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) override;
  // Records one membership change per call (the request object splits the set). Here -7.
  int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  // Removes memberships, as addToGroup. Here -7.
  int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) override;
  // Removes the users (a non-empty set, all of this realm). 0; -5; here -7.
  int delUser(const QORAuthNameSet& users) override;
  // Removes the groups (a non-empty set, all of this realm). 0; -5; here -7.
  int delGroup(const QORAuthNameSet& groups) override;
  // Checks the password and fills the token. 0; -2 refused; here -7.
  int authenticate(QORToken* token, const QORAuthName& name, const std::string& password) override;
  // The four realm operations go to the manager's realm registry, whatever realm is bound,
  // and answer what QORRealmsManager answers.
  int addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) override;
  int delRealm(const QORGUID& id) override;
  int getRealm(QORRealmList* out) override;
  int setRealm(const QORRealm& realm, const std::string* password) override;
  // The name (and kind) of a SID of this realm. 0; -5 no such SID; here -7.
  int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                  const QORGUID* realmId) override;
  // The SID of a name of this realm. 0; -5 no such name; here -7.
  int getSID(QORSID* sid, const QORAuthName& name) override;
  // The token of a SID of this realm. 0; -2 a SID that names no token; here -7.
  int createToken(QORToken* token, const QORSID& sid) override;

  // Binds the back end to its realm; `related` is a cached back end of the same directory
  // connection, if any (unused here). 0; any other code makes the manager answer every call for
  // this realm with that code instead (and not cache the back end).
  virtual int init(boost::shared_ptr<QORRealm> realm, boost::shared_ptr<QORAuthMBaseLocal> related);

  // The bound record (empty before init).
  boost::shared_ptr<QORRealm> getRealm() const { return realm_; }

  // Whether the name's realm is a directory realm (qor_auth_type::kDirectory) of the registry.
  bool isLDAPAccount(const QORAuthName& name);

 protected:
  boost::shared_ptr<QORRealm> realm_;
  QORAuthMBaseLocalManager& manager_;

 private:
  int notImplemented();
};
