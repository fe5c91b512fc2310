#include "engine/factory_registry.h"

#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"

#include <mutex>

QORAuthMBaseLocalFactory::~QORAuthMBaseLocalFactory() = default;

QORAuthMBaseLocalFactory& QORAuthMBaseLocalFactory::getInstance() {
  static QORAuthMBaseLocalFactory instance;
  return instance;
}

int QORAuthMBaseLocalFactory::registerWellKnownRealms(int type, const FactoryPtr& factory,
                                                      const QORRealmList& list) {
  // A null factory would be dereferenced by every later createAuthMLocal.
  if (!QOR_ASSERT(factory)) return invalidArgument();
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!factoryByType_.emplace(type, factory).second) return qor_result::kFailed;

  int result = qor_result::kOk;
  if (wellKnownRealmsByFactory_.find(factory) == wellKnownRealmsByFactory_.end()) {
    for (const auto& record : list) {
      if (!QOR_ASSERT(record) || !factoryByRealmId_.emplace(record->id, factory).second) {
        result = qor_result::kFailed;
        break;
      }
    }
  }
  wellKnownRealmsByFactory_.emplace(factory, list);
  // The undo erases only the ids mapped to this factory, so an earlier factory that already
  // declared a colliding id keeps serving it.
  if (result != 0) unregisterLocked(type);
  return result;
}

void QORAuthMBaseLocalFactory::unregisterFactory(int type) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  unregisterLocked(type);
}

void QORAuthMBaseLocalFactory::unregisterLocked(int type) {
  auto byType = factoryByType_.find(type);
  if (byType == factoryByType_.end()) return;
  const FactoryPtr factory = byType->second;

  auto known = wellKnownRealmsByFactory_.find(factory);
  if (known != wellKnownRealmsByFactory_.end()) {
    for (const auto& record : known->second) {
      if (!record) continue;
      auto byId = factoryByRealmId_.find(record->id);
      if (byId != factoryByRealmId_.end() && byId->second == factory) factoryByRealmId_.erase(byId);
    }
    wellKnownRealmsByFactory_.erase(known);
  }
  factoryByType_.erase(byType);
}

// The back end is made outside the lock: a factory's create may take its time, and it must
// not be able to call back into the registry under our lock.
boost::shared_ptr<QORAuthMBaseLocal> QORAuthMBaseLocalFactory::createAuthMLocal(
    boost::shared_ptr<QORRealm> realm, QORAuthMBaseLocalManager& manager) const {
  if (!QOR_ASSERT(realm)) return boost::shared_ptr<QORAuthMBaseLocal>();
  const FactoryPtr factory = factoryFor(*realm);
  return factory ? factory->create(manager) : boost::shared_ptr<QORAuthMBaseLocal>();
}

QORAuthMBaseLocalFactory::FactoryPtr QORAuthMBaseLocalFactory::factoryFor(
    const QORRealm& realm) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto byId = factoryByRealmId_.find(realm.id);
  if (byId != factoryByRealmId_.end()) return byId->second;
  auto byType = factoryByType_.find(realm.type);
  return byType != factoryByType_.end() ? byType->second : FactoryPtr();
}

QORRealmList QORAuthMBaseLocalFactory::getWellKnownRealms() const {
  // One factory may stand under several types and lists may share records: take each once.
  std::set<boost::shared_ptr<QORRealm>, boost::owner_less<boost::shared_ptr<QORRealm>>> records;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& entry : wellKnownRealmsByFactory_) {
    for (const auto& record : entry.second) {
      if (QOR_ASSERT(record)) records.insert(record);
    }
  }
  return QORRealmList(records.begin(), records.end());
}

boost::shared_ptr<QORRealm> QORAuthMBaseLocalFactory::getWellKnownRealm(const QORGUID* id) const {
  if (!QOR_ASSERT(id != nullptr)) {
    invalidArgument();
    return boost::shared_ptr<QORRealm>();
  }
  const QORGUID wanted = *id;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  for (const auto& entry : wellKnownRealmsByFactory_) {
    for (const auto& record : entry.second) {
      if (!QOR_ASSERT(record)) continue;
      if (record->id == wanted) return record;
    }
  }
  return boost::shared_ptr<QORRealm>();
}
