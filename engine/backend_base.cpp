/*
 * Supplies the defaults that a concrete back end inherits: principal and token operations end in
 * notImplemented, while realm operations are forwarded through manager_ to the registry. The
 * manager creates a back end, calls init to bind its record and caches it only when init returns
 * 0. Derived classes override what they support and may rely on realm_ only after init.
 */
#include "engine/backend_base.h"

#include "engine/backend_manager.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

QORAuthMBaseLocal::QORAuthMBaseLocal(QORAuthMBaseLocalManager& manager) : manager_(manager) {}

// The copy shares the same realm record and manager; the virtual base is built afresh, so nothing
// held in QORAuthMBase is carried over.
QORAuthMBaseLocal::QORAuthMBaseLocal(const QORAuthMBaseLocal& other)
    : QORAuthMBase(), realm_(other.realm_), manager_(other.manager_) {}

QORAuthMBaseLocal::~QORAuthMBaseLocal() = default;

// An override must still set realm_, by calling this or itself: the manager's search for a related
// back end reads getRealm and passes over one without a record.
int QORAuthMBaseLocal::init(boost::shared_ptr<QORRealm> record,
                            boost::shared_ptr<QORAuthMBaseLocal> /*related*/) {
  realm_ = std::move(record);
  return qor_result::kOk;
}

// Sets the message along with the code, so an override that fails for another reason has to set
// its own.
int QORAuthMBaseLocal::notImplemented() {
  setErrorMessage("Not implemented");
  return qor_result::kNotImplemented;
}

int QORAuthMBaseLocal::addUser(const QORSecurityPrincipal&, const std::string&) {
  return notImplemented();
}

int QORAuthMBaseLocal::addGroup(const QORSecurityPrincipal&) { return notImplemented(); }

int QORAuthMBaseLocal::getUser(QORPrincipalSet*, const std::string&, const std::string&,
                               const QORGUID&, const QORAttributeList*) {
  return notImplemented();
}

// A derived class that overrides just one getUser overload still answers the other from here when
// called through the base.
int QORAuthMBaseLocal::getUser(QORPrincipalSet*, const QORAttributeList*, const QORAuthName&) {
  return notImplemented();
}

int QORAuthMBaseLocal::getGroup(QORPrincipalSet*, const std::string&, const std::string&,
                                const QORGUID&, const QORAttributeList*) {
  return notImplemented();
}

int QORAuthMBaseLocal::getGroup(QORPrincipalSet*, const QORAttributeList*, const QORAuthName&) {
  return notImplemented();
}

int QORAuthMBaseLocal::editUser(const QORAuthName&, const QORSecurityPrincipal&,
                                const std::string&) {
  return notImplemented();
}

int QORAuthMBaseLocal::editGroup(const QORAuthName&, const QORSecurityPrincipal&) {
  return notImplemented();
}

int QORAuthMBaseLocal::addToGroup(const QORAuthName&, const QORAuthNameSet&) {
  return notImplemented();
}

int QORAuthMBaseLocal::delFromGroup(const QORAuthName&, const QORAuthNameSet&) {
  return notImplemented();
}

int QORAuthMBaseLocal::delUser(const QORAuthNameSet&) { return notImplemented(); }

int QORAuthMBaseLocal::delGroup(const QORAuthNameSet&) { return notImplemented(); }

// The code is not 0, so a back end without its own check refuses every login, and the token stays
// as the caller passed it.
int QORAuthMBaseLocal::authenticate(QORToken*, const QORAuthName&, const std::string&) {
  return notImplemented();
}

// The realm operations belong to the registry, not to the realm this back end serves: every
// back end, the error back end included, reaches the same registry.
int QORAuthMBaseLocal::addRealm(boost::shared_ptr<QORRealm> record, const std::string& password) {
  return manager_.getRealmsManager().addRealm(std::move(record), password);
}

int QORAuthMBaseLocal::delRealm(const QORGUID& id) {
  return manager_.getRealmsManager().delRealm(id);
}

int QORAuthMBaseLocal::getRealm(QORRealmList* out) {
  return manager_.getRealmsManager().getRealmList(out);
}

// The password pointer is handed on as it came, null included; what null means is for the registry
// to decide.
int QORAuthMBaseLocal::setRealm(const QORRealm& record, const std::string* password) {
  return manager_.getRealmsManager().setRealm(record, password);
}

int QORAuthMBaseLocal::getAuthName(QORAuthName*, QORAuthNameType*, const QORSID&,
                                   const QORGUID*) {
  return notImplemented();
}

int QORAuthMBaseLocal::getSID(QORSID*, const QORAuthName&) { return notImplemented(); }

int QORAuthMBaseLocal::createToken(QORToken*, const QORSID&) { return notImplemented(); }

// Asks the registry by the name's own realm id, which may differ from the bound realm. It reads
// the record held there now, whereas a cached back end keeps its old one through reconfigure. An
// unknown realm gives false, and whether the account itself exists is not checked.
bool QORAuthMBaseLocal::isLDAPAccount(const QORAuthName& name) {
  const boost::shared_ptr<QORRealm> record = manager_.getRealmsManager().getRealm(name.realmId);
  return record && record->type == qor_auth_type::kDirectory;
}
