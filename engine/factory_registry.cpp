#include "engine/factory_registry.h"

#include "framework/base/error.h"
#include "framework/base/qor_assert.h"
#include "framework/base/result_codes.h"

QORAuthMBaseLocalFactory::QORAuthMBaseLocalFactory(const QORAuthMBaseLocalFactory&) = default;
QORAuthMBaseLocalFactory& QORAuthMBaseLocalFactory::operator=(const QORAuthMBaseLocalFactory&) =
    default;
QORAuthMBaseLocalFactory::~QORAuthMBaseLocalFactory() = default;

QORAuthMBaseLocalFactory& QORAuthMBaseLocalFactory::getInstance() {
  static QORAuthMBaseLocalFactory instance;
  return instance;
}

int QORAuthMBaseLocalFactory::registerWellKnownRealms(int type, const FactoryPtr& factory,
                                                      const QORRealmList& list) {
  // A null factory would be dereferenced by every later createAuthMLocal.
  if (!QOR_ASSERT(factory)) return invalidArgument();
  if (!factoryByType.emplace(type, factory).second) return qor_result::kFailed;

  int result = qor_result::kOk;
  if (wellKnownRealmsByFactory.find(factory) == wellKnownRealmsByFactory.end()) {
    for (const auto& record : list) {
      if (!QOR_ASSERT(record) || !factoryByRealmId.emplace(record->id, factory).second) {
        result = qor_result::kFailed;
        break;
      }
    }
  }
  wellKnownRealmsByFactory.emplace(factory, list);
  // The undo erases only the ids mapped to this factory, so an earlier factory that already
  // declared a colliding id keeps serving it.
  if (result != 0) unregisterFactory(type);
  return result;
}

void QORAuthMBaseLocalFactory::unregisterFactory(int type) {
  auto byType = factoryByType.find(type);
  if (byType == factoryByType.end()) return;
  const FactoryPtr factory = byType->second;

  auto known = wellKnownRealmsByFactory.find(factory);
  if (known != wellKnownRealmsByFactory.end()) {
    for (const auto& record : known->second) {
      if (!record) continue;
      auto byId = factoryByRealmId.find(record->id);
      if (byId != factoryByRealmId.end() && byId->second == factory) factoryByRealmId.erase(byId);
    }
    wellKnownRealmsByFactory.erase(known);
  }
  factoryByType.erase(byType);
}

boost::shared_ptr<QORAuthMBaseLocal> QORAuthMBaseLocalFactory::createAuthMLocal(
    boost::shared_ptr<QORRealm> realm, QORAuthMBaseLocalManager& manager) const {
  if (!QOR_ASSERT(realm)) return boost::shared_ptr<QORAuthMBaseLocal>();
  auto byId = factoryByRealmId.find(realm->id);
  if (byId != factoryByRealmId.end()) return byId->second->create(manager);
  return createAuthMLocal(realm->type, manager);
}

boost::shared_ptr<QORAuthMBaseLocal> QORAuthMBaseLocalFactory::createAuthMLocal(
    int type, QORAuthMBaseLocalManager& manager) const {
  auto byType = factoryByType.find(type);
  if (byType == factoryByType.end()) return boost::shared_ptr<QORAuthMBaseLocal>();
  return byType->second->create(manager);
}

QORRealmList QORAuthMBaseLocalFactory::getWellKnownRealms() const {
  // One factory may stand under several types and lists may share records: take each once.
  std::set<boost::shared_ptr<QORRealm>, boost::owner_less<boost::shared_ptr<QORRealm>>> records;
  for (const auto& entry : wellKnownRealmsByFactory) {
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
  for (const auto& entry : wellKnownRealmsByFactory) {
    for (const auto& record : entry.second) {
      if (!QOR_ASSERT(record)) continue;
      if (record->id == wanted) return record;
    }
  }
  return boost::shared_ptr<QORRealm>();
}
