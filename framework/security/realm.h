// Realm records: the unit the engine serves principals of. Held by shared pointer and shared
// between the realm registry, the back ends bound to them and the well-known lists.
//
// Threads: records are shared by pointer but changed only by the request object that holds them,
// one caller at a time.
#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/base/optional_property.h"
#include "framework/base/result_codes.h"

class QOR_FRAMEWORK_API QORRealm {
 public:
  QORRealm() = default;
  virtual ~QORRealm();

  QORGUID id;
  int type = qor_auth_type::kSystemAccounts;  // authentication type (qor_auth_type)
  std::string name;
  int builtin = 0;

  // Copies another record's content into this one; 0 on success. A plain realm takes the
  // common fields of any record.
  virtual int set(const QORRealm& other);

  // Fixed ids, "00000000-0000-0000-0000-0000000000NN" with NN from 10 to 15.
  static const QORGUID systemRealmID;
  static const QORGUID externalSystemRealmID;
  static const QORGUID sqlRealmID;
  static const QORGUID sessionRealmID;
  static const QORGUID autoRealmID;
  static const QORGUID foreignSecurityPrincipalRealmID;

  QORRealm(const QORRealm&) = default;
  QORRealm& operator=(const QORRealm&) = default;
};

// The login of a directory connection. The password is only ever carried in memory on its way
// to protected storage; the realm codecs never write it.
struct QORRealmCredentials {
  QOROptionalProperty<std::string> login;
  QOROptionalProperty<std::string> password;

  bool operator==(const QORRealmCredentials& o) const {
    return login == o.login && password == o.password;
  }
};

class QOR_FRAMEWORK_API QORDirRealm : public QORRealm {
 public:
  QORDirRealm() { type = qor_auth_type::kDirectory; }
  QORDirRealm(const QORDirRealm&) = default;
  QORDirRealm& operator=(const QORDirRealm&) = default;
  ~QORDirRealm() override;

  std::string directory;
  int directoryNumber = 0;
  QORRealmCredentials credentials;
  QOROptionalProperty<QORGUID> ownId;

  // From another directory realm: every field. From a plain realm: -1, nothing changed.
  int set(const QORRealm& other) override;
};

// Ordered realms; copies share the records.
using QORRealmList = std::vector<boost::shared_ptr<QORRealm>>;
