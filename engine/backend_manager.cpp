#include "engine/backend_manager.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "engine/factory_registry.h"
#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"

namespace {

bool sameDirectoryConnection(const QORDirRealm& a, const QORDirRealm& b) {
  return a.directory == b.directory && a.directoryNumber == b.directoryNumber &&
         a.credentials == b.credentials;
}

}  // namespace

// --- AuthMInvalid -------------------------------------------------------------------------
// Each answer leaves the outputs and the current message alone: the message getAuthM set when
// it made this back end is the one the caller reports.

QORAuthMBaseLocalManager::AuthMInvalid::AuthMInvalid(int code, QORAuthMBaseLocalManager& manager)
    : QORAuthMBaseLocal(manager), errorCode_(code) {}

int QORAuthMBaseLocalManager::AuthMInvalid::addUser(const QORSecurityPrincipal&,
                                                    const std::string&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::addGroup(const QORSecurityPrincipal&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::getUser(QORPrincipalSet*, const QORAttributeList*,
                                                    const QORAuthName&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::getGroup(QORPrincipalSet*, const QORAttributeList*,
                                                     const QORAuthName&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::editUser(const QORAuthName&,
                                                     const QORSecurityPrincipal&,
                                                     const std::string&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::editGroup(const QORAuthName&,
                                                      const QORSecurityPrincipal&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::addToGroup(const QORAuthName&,
                                                       const QORAuthNameSet&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::delFromGroup(const QORAuthName&,
                                                         const QORAuthNameSet&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::delUser(const QORAuthNameSet&) { return errorCode_; }

int QORAuthMBaseLocalManager::AuthMInvalid::delGroup(const QORAuthNameSet&) { return errorCode_; }

int QORAuthMBaseLocalManager::AuthMInvalid::authenticate(QORToken*, const QORAuthName&,
                                                         const std::string&) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::getAuthName(QORAuthName*, QORAuthNameType*,
                                                        const QORSID&, const QORGUID*) {
  return errorCode_;
}

int QORAuthMBaseLocalManager::AuthMInvalid::getSID(QORSID*, const QORAuthName&) {
  return errorCode_;
}

// --- QORAuthMBaseLocalManager ---------------------------------------------------------------

// The registry reads the well-known realms from the factory registry, so realms/ needs nothing
// of the engine.
QORAuthMBaseLocalManager::QORAuthMBaseLocalManager(QORAccessProviderPtr accessProvider)
    : realmsManager_(std::move(accessProvider),
                     [] { return QORAuthMBaseLocalFactory::getInstance().getWellKnownRealms(); }) {}

QORAuthMBaseLocalManager::~QORAuthMBaseLocalManager() = default;

boost::shared_ptr<QORAuthMBaseLocal> QORAuthMBaseLocalManager::getAuthM(const QORGUID& realmId) {
  auto cached = authMByRealm_.find(realmId);
  if (cached != authMByRealm_.end()) return cached->second;

  // Failures are answered by an error back end that is never cached, so that a realm added or a
  // factory registered later is picked up by the next call.
  const boost::shared_ptr<QORRealm> record = realmsManager_.getRealm(realmId);
  if (!record) {
    return boost::make_shared<AuthMInvalid>(realmNotFound(realmId), *this);
  }

  const boost::shared_ptr<QORAuthMBaseLocal> related = findRelated(*record);
  boost::shared_ptr<QORAuthMBaseLocal> backend =
      QORAuthMBaseLocalFactory::getInstance().createAuthMLocal(record, *this);
  if (!backend) {
    setErrorMessage("unsupported authentication type");
    return boost::make_shared<AuthMInvalid>(qor_result::kNotImplemented, *this);
  }

  const int rc = backend->init(record, related);
  if (rc != 0) return boost::make_shared<AuthMInvalid>(rc, *this);

  authMByRealm_.emplace(realmId, backend);
  return backend;
}

// A directory back end may share its connection with one already serving the same directory
// under the same login; the first such one in realm-id order is offered to init.
boost::shared_ptr<QORAuthMBaseLocal> QORAuthMBaseLocalManager::findRelated(
    const QORRealm& record) const {
  const auto* wanted = dynamic_cast<const QORDirRealm*>(&record);
  if (wanted == nullptr) return boost::shared_ptr<QORAuthMBaseLocal>();

  for (const auto& entry : authMByRealm_) {
    // A back end whose init left it unbound cannot be compared: skip it, never dereference it.
    if (!QOR_ASSERT(entry.second)) continue;
    const boost::shared_ptr<QORRealm> bound = entry.second->getRealm();
    if (!QOR_ASSERT(bound)) continue;
    const auto* dir = dynamic_cast<const QORDirRealm*>(bound.get());
    if (dir != nullptr && sameDirectoryConnection(*dir, *wanted)) return entry.second;
  }
  return boost::shared_ptr<QORAuthMBaseLocal>();
}

int QORAuthMBaseLocalManager::reconfigure(const QORMessage* config) {
  std::unique_ptr<QORMessage> copy = config != nullptr ? config->duplicate(0) : nullptr;
  if (realmsManager_.reconfigure(std::move(copy)) != 0) return qor_result::kFailed;
  if (authMByRealm_.empty()) return qor_result::kOk;

  QORRealmList remaining;
  if (realmsManager_.getRealmList(&remaining) != 0) return qor_result::kFailed;

  // Back ends of realms that still exist stay as they are, even if the record changed.
  for (auto entry = authMByRealm_.begin(); entry != authMByRealm_.end();) {
    const QORGUID& id = entry->first;
    auto found = std::find_if(remaining.begin(), remaining.end(),
                              [&id](const boost::shared_ptr<QORRealm>& record) {
                                return QOR_ASSERT(record) && record->id == id;
                              });
    if (found != remaining.end()) {
      remaining.erase(found);
      ++entry;
    } else {
      entry = authMByRealm_.erase(entry);
    }
  }
  return qor_result::kOk;
}

void QORAuthMBaseLocalManager::dropAuthM(const QORGUID& realmId) { authMByRealm_.erase(realmId); }
