// QORAuthMSystemLocal: the back end of the system realm, the operating system's accounts.
//
// It authenticates through the user manager (PAM), resolves names and SIDs through the account
// lookup (NSS), and lists users and groups as directory-like principals. Every name it makes
// carries the system realm's id. It changes no account: those operations keep the base class's
// "Not implemented".
//
// Threads: as every back end, used by one caller at a time through its request object.
#pragma once

#include <boost/shared_ptr.hpp>

#include "engine/backend_base.h"
#include "framework/base/export.h"
#include "framework/security/realm.h"
#include "framework/accounts/user_manager.h"

class QOR_ENGINE_API QORAuthMSystemLocal : public QORAuthMBaseLocal {
 public:
  explicit QORAuthMSystemLocal(QORAuthMBaseLocalManager& manager);
  QORAuthMSystemLocal(const QORAuthMSystemLocal& other);
  ~QORAuthMSystemLocal() override;

  // The one well-known realm of this class, "System" (the same list object on every call).
  static const QORRealmList& getWellKnownRealms();

  using QORAuthMBaseLocal::getRealm;
  int getUser(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
              const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getUser(QORPrincipalSet* out, const QORAttributeList* attributes,
              const QORAuthName& name) override;
  int getGroup(QORPrincipalSet* out, const std::string& attribute, const std::string& pattern,
               const QORGUID& realmId, const QORAttributeList* attributes) override;
  int getGroup(QORPrincipalSet* out, const QORAttributeList* attributes,
               const QORAuthName& name) override;
  int authenticate(QORToken* token, const QORAuthName& name, const std::string& password) override;
  int getAuthName(QORAuthName* name, QORAuthNameType* type, const QORSID& sid,
                  const QORGUID* realmId) override;
  int getSID(QORSID* sid, const QORAuthName& name) override;

  // For tests and benchmarks: a back end over another user manager.
  QORAuthMSystemLocal(QORAuthMBaseLocalManager& manager, boost::shared_ptr<QORUserM> userManager);

 private:
  boost::shared_ptr<QORUserM> userManager_;
};
