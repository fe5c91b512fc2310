// Interfaces of authentication-manager requests.
//
// QORAuthMBase: the twenty operations, in their fixed slot order (slot 0 is the destructor).
// Every operation returns 0 on success or an error code whose text has been set with
// setErrorMessage. Out arguments are pointers that the operation fills.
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

class QOR_FRAMEWORK_API QORAuthMBase {
 public:
  virtual ~QORAuthMBase();
  /* 1 */ virtual int addUser(const QORSecurityPrincipal& user, const std::string& password) = 0;
  /* 2 */ virtual int addGroup(const QORSecurityPrincipal& group) = 0;
  /* 3 */ virtual int getUser(QORPrincipalSet* out, const std::string& attribute,
                              const std::string& pattern, const QORGUID& realmId,
                              const QORAttributeList* attributes) = 0;
  /* 4 */ virtual int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
                              const QORAuthName& name) = 0;
  /* 5 */ virtual int getGroup(QORPrincipalSet* out, const std::string& attribute,
                               const std::string& pattern, const QORGUID& realmId,
                               const QORAttributeList* attributes) = 0;
  /* 6 */ virtual int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
                               const QORAuthName& name) = 0;
  /* 7 */ virtual int editUser(const QORAuthName& user, const QORSecurityPrincipal& record,
                               const std::string& password) = 0;
  /* 8 */ virtual int editGroup(const QORAuthName& group, const QORSecurityPrincipal& record) = 0;
  /* 9 */ virtual int addToGroup(const QORAuthName& group, const QORAuthNameSet& members) = 0;
  /* 10 */ virtual int delFromGroup(const QORAuthName& group, const QORAuthNameSet& members) = 0;
  /* 11 */ virtual int delUser(const QORAuthNameSet& users) = 0;
  /* 12 */ virtual int delGroup(const QORAuthNameSet& groups) = 0;
  /* 13 */ virtual int authenticate(QORToken* token, const QORAuthName& name,
                                    const std::string& password) = 0;
  /* 14 */ virtual int addRealm(boost::shared_ptr<QORRealm> realm, const std::string& password) = 0;
  /* 15 */ virtual int delRealm(const QORGUID& id) = 0;
  /* 16 */ virtual int getRealm(QORRealmList* out) = 0;
  /* 17 */ virtual int setRealm(const QORRealm& realm, const std::string* password) = 0;
  /* 18 */ virtual int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                                   const QORGUID* realmId) = 0;
  /* 19 */ virtual int getSID(QORSID* sid, const QORAuthName& name) = 0;
  /* 20 */ virtual int createToken(QORToken* token, const QORSID& sid) = 0;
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
