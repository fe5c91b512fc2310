// Interfaces of authentication-manager requests.
//
// QORAuthMBase: the twenty operations, in their fixed slot order (slot 0 is the destructor).
// Every operation returns 0 on success or an error code (qor_result) whose text has been set
// with setErrorMessage. Out arguments are pointers that the operation fills.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/security/auth_name.h"
#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/requests/handles.h"
#include "framework/security/realm.h"
#include "framework/requests/request_local.h"
#include "framework/security/security_principal.h"
#include "framework/security/sid.h"
#include "framework/security/token.h"

// One contract for every implementation: the request object (which first checks the client's
// right and answers 414 without it) and each back end (which answers for its own realm). A
// name carries the id of its realm. Codes are qor_result's; -1 also answers a null output.
// Not for concurrent use: one caller at a time per object.
class QOR_FRAMEWORK_API QORAuthMBase {
 public:
  virtual ~QORAuthMBase();
  // Slot 1. Adds the user `user` names, with `password`. 0; -7 where the realm changes no
  // accounts; -9 for an unknown realm; else the back end's code.
  virtual int addUser(const QORSecurityPrincipal& user, const std::string& password) = 0;
  // Slot 2. Adds the group `group` names. Fails as addUser.
  virtual int addGroup(const QORSecurityPrincipal& group) = 0;
  // Slot 3. Appends to *out the users of realm `realmId` whose `attribute` matches the
  // shell-style `pattern` (letter case ignored; an empty attribute takes every user), with the
  // attributes listed (null: name and memberships only). 0; -9 unknown realm; -7 no back end
  // for its type.
  virtual int getUser(QORPrincipalSet* out, const std::string& attribute,
                      const std::string& pattern, const QORGUID& realmId,
                      const QORAttributeList* attributes) = 0;
  // Slot 4. Appends the user `name` to *out. 0; -5 no such user; -9 unknown realm.
  virtual int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                      const QORAuthName& name) = 0;
  // Slot 5. The groups that match, as slot 3 for users.
  virtual int getGroup(QORPrincipalSet* out, const std::string& attribute,
                       const std::string& pattern, const QORGUID& realmId,
                       const QORAttributeList* attributes) = 0;
  // Slot 6. The group `name`, as slot 4 for users.
  virtual int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                       const QORAuthName& name) = 0;
  // Slot 7. Replaces the record of user `user` by `record`, and its password when `password`
  // is not empty. 0; -5 no such user; -7 where the realm changes no accounts; -9.
  virtual int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
                       const std::string& password) = 0;
  // Slot 8. Replaces the record of group `group`. Fails as editUser.
  virtual int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) = 0;
  // Slot 9. Makes `members` members of `group`, one at a time; the first failure stops and
  // what was done stays. 0; -5 unknown group or member; -7; -9.
  virtual int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) = 0;
  // Slot 10. Removes `members` from `group`. Fails as addToGroup.
  virtual int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) = 0;
  // Slot 11. Removes the users, all in the realm of the first. 0; 400 for an empty set; -5;
  // -7; -9.
  virtual int delUser(const QORAuthNameSet& users) = 0;
  // Slot 12. Removes the groups. Fails as delUser.
  virtual int delGroup(const QORAuthNameSet& groups) = 0;
  // Slot 13. Checks `password` of `name` in its realm (the automatic realm: each realm in
  // turn) and on success fills *token with the user's SID and group SIDs. 0; -2 refused;
  // 414 no realm accepted the credentials; -9 unknown realm.
  virtual int authenticate(QORToken* token, const QORAuthName& name,
                           const std::string& password) = 0;
  // Slot 14. Adds a configured realm: the record receives a new id, the password goes to
  // protected storage. 0; -1 refused record (the system realm); -7 storage not written; -8
  // configuration not writable.
  virtual int addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) = 0;
  // Slot 15. Removes a configured realm and its stored credentials. 0; -7 a built-in or
  // well-known realm; -8; -9 unknown realm.
  virtual int delRealm(const QORGUID& id) = 0;
  // Slot 16. Replaces *out by the realms in effect (configured, then well-known). 0; -1.
  virtual int getRealm(QORRealmList* out) = 0;
  // Slot 17. Changes the realm of `realm.id` to `realm`; a null password leaves the stored
  // one. 0; -7 a protected realm or storage not written; -8; -9 unknown realm.
  virtual int setRealm(const QORRealm& realm, const std::string* password) = 0;
  // Slot 18. The name (and, when `type` is given, the kind) of `sid`, in realm *realmId, or in
  // every realm when it is null. 0; -5 no principal has the SID; -9 unknown realm.
  virtual int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                          const QORGUID* realmId) = 0;
  // Slot 19. The SID of `name`. 0; -5 no such principal; -9 unknown realm.
  virtual int getSID(QORSID* sid, const QORAuthName& name) = 0;
  // Slot 20. The token of the principal `sid` names, for the agent itself. 0; -2 a SID that
  // names no token; 414 the client is not the agent; -7 where the realm builds no tokens.
  virtual int createToken(QORToken* token, const QORSID& sid) = 0;
};

// Request modifiers, chainable: each returns the request as its interface.
template <class T>
class QORRequestModificator : public virtual QORRequest {
 public:
  ~QORRequestModificator() override = default;
  /* 1 */ virtual int beginTransaction() = 0;
  /* 2 */ virtual int endTransaction(QORRequestHandlerPtr handler) = 0;
  /* 3 */ virtual T* async(QORRequestHandlerPtr handler, const std::string& name) = 0;
  /* 4 */ virtual T* sync(QORRequestHandlerPtr handler, const std::string& name) = 0;
  /* 5 */ virtual T* timeout(int milliseconds, bool strict) = 0;
  /* 6 */ virtual T* remote(const std::string& peer, bool flag) = 0;
  /* 7 */ virtual T* priority(int value) = 0;
  /* 8 */ virtual T* exclusive() = 0;
  /* 9 */ virtual T* connection(QORConnectionPtr connection) = 0;
  /* 10 */ virtual T* progress(bool on) = 0;
  /* 11 */ virtual T* log(bool on) = 0;
  /* 12 */ virtual T* session(const std::string& id) = 0;
  /* 13 */ virtual T* store() = 0;
  /* 14 */ virtual T* getThis() = 0;
};

// The framework's modifiers: they record their setting for the request machinery.
template <class T>
class QORRequestModificatorImpl : public virtual QORRequestModificator<T> {
 public:
  T* async(QORRequestHandlerPtr handler, const std::string& name) override {
    handler_ = std::move(handler);
    handlerName_ = name;
    async_ = true;
    return this->getThis();
  }
  T* sync(QORRequestHandlerPtr handler, const std::string& name) override {
    handler_ = std::move(handler);
    handlerName_ = name;
    async_ = false;
    return this->getThis();
  }
  T* timeout(int milliseconds, bool strict) override {
    timeoutMs_ = milliseconds;
    strictTimeout_ = strict;
    return this->getThis();
  }
  T* priority(int value) override {
    priority_ = value;
    return this->getThis();
  }
  T* progress(bool on) override {
    progress_ = on;
    return this->getThis();
  }
  T* log(bool on) override {
    log_ = on;
    return this->getThis();
  }
  T* store() override {
    store_ = true;
    return this->getThis();
  }

 protected:
  QORRequestHandlerPtr handler_;
  std::string handlerName_;
  bool async_ = false;
  int timeoutMs_ = 0;
  bool strictTimeout_ = false;
  int priority_ = 0;
  bool progress_ = false;
  bool log_ = false;
  bool store_ = false;
};

// The authentication-manager request interface.
class QOR_FRAMEWORK_API QORAuthM : public virtual QORAuthMBase,
                                   public virtual QORRequestModificatorImpl<QORAuthM> {
 public:
  ~QORAuthM() override;
  QORAuthM* getThis() override { return this; }
};
