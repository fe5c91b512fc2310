// Realm records: copying between records and the fixed realm ids.
#include "framework/security/realm.h"
#include "framework/base/result_codes.h"

// Constant-initialised (guid.h), so they hold before any static initialiser reads them.
const QORGUID QORRealm::systemRealmID(0, 0x10);
const QORGUID QORRealm::externalSystemRealmID(0, 0x11);
const QORGUID QORRealm::sqlRealmID(0, 0x12);
const QORGUID QORRealm::sessionRealmID(0, 0x13);
const QORGUID QORRealm::autoRealmID(0, 0x14);
const QORGUID QORRealm::foreignSecurityPrincipalRealmID(0, 0x15);

QORRealm::~QORRealm() = default;

int QORRealm::set(const QORRealm& other) {
  id = other.id;
  type = other.type;
  name = other.name;
  builtin = other.builtin;
  return qor_result::kOk;
}

QORDirRealm::~QORDirRealm() = default;

int QORDirRealm::set(const QORRealm& other) {
  const auto* dir = dynamic_cast<const QORDirRealm*>(&other);
  if (dir == nullptr) return qor_result::kFailed;
  if (dir != this) *this = *dir;
  return qor_result::kOk;
}
