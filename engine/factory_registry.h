// QORAuthMBaseLocalFactory: the process-wide registry of back-end factories.
//
// It maps an authentication type to the factory of one back-end class, and the ids of the
// well-known realms that class declares to the same factory.
//
// Threads: shared by every request object of the process. It changes in the plug-ins' entry
// points and is read by every request; a reader-writer lock guards its maps, so that requests
// on several threads read it at once and a plug-in that registers or leaves while they run
// (the agent service loads them before its first worker, but nothing relies on it) never
// tears a map under them. Factories and realm records it hands out are shared and immutable.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/shared_ptr.hpp>

#include "engine/backend_base.h"
#include "framework/base/export.h"
#include "framework/security/guid.h"
#include "framework/security/realm.h"

class QORAuthMBaseLocalManager;

class QOR_ENGINE_API QORAuthMBaseLocalFactory {
 public:
  // Makes back ends of one class.
  class AuthMBaseLocalFactory {
   public:
    virtual ~AuthMBaseLocalFactory() = default;
    virtual boost::shared_ptr<QORAuthMBaseLocal> create(QORAuthMBaseLocalManager& manager) = 0;
  };

  template <class T>
  class AuthMBaseLocalFactoryImpl : public AuthMBaseLocalFactory {
   public:
    boost::shared_ptr<QORAuthMBaseLocal> create(QORAuthMBaseLocalManager& manager) override {
      return boost::make_shared<T>(manager);
    }
  };

  using FactoryPtr = boost::shared_ptr<AuthMBaseLocalFactory>;

  QORAuthMBaseLocalFactory(const QORAuthMBaseLocalFactory&) = delete;
  QORAuthMBaseLocalFactory& operator=(const QORAuthMBaseLocalFactory&) = delete;
  ~QORAuthMBaseLocalFactory();

  static QORAuthMBaseLocalFactory& getInstance();

  // Registers `factory` under `type` with the well-known realms of T. 0 registered; -1 refused:
  // the type is taken (nothing changed), or one of T's realm ids is already mapped (the
  // registration is undone; the earlier factory keeps its entries).
  template <class T>
  int registerFactory(int type, FactoryPtr factory);

  void unregisterFactory(int type);

  // A new, unbound back end for the realm: by its id when a well-known realm has it, else by its
  // type. Empty when no factory applies. `realm` must not be empty.
  boost::shared_ptr<QORAuthMBaseLocal> createAuthMLocal(boost::shared_ptr<QORRealm> realm,
                                                        QORAuthMBaseLocalManager& manager) const;

  // Every well-known realm record once (order: by record identity).
  QORRealmList getWellKnownRealms() const;
  // The record itself (shared, not a copy), or empty.
  boost::shared_ptr<QORRealm> getWellKnownRealm(const QORGUID* id) const;

 private:
  QORAuthMBaseLocalFactory() = default;

  // Non-template part of registerFactory: maps the realm ids of `list` to `factory`.
  [[nodiscard]] int registerWellKnownRealms(int type, const FactoryPtr& factory,
                                            const QORRealmList& list);
  // The factory that makes back ends of the realm, or empty; under the shared lock.
  FactoryPtr factoryFor(const QORRealm& realm) const;
  // unregisterFactory's work; REQUIRES: the exclusive lock held.
  void unregisterLocked(int type);

  // Guards the three maps: shared for lookups, exclusive for (un)registering.
  mutable std::shared_mutex mutex_;
  std::map<FactoryPtr, QORRealmList, boost::owner_less<FactoryPtr>> wellKnownRealmsByFactory_;
  std::map<int, FactoryPtr> factoryByType_;
  std::map<QORGUID, FactoryPtr> factoryByRealmId_;
};

template <class T>
int QORAuthMBaseLocalFactory::registerFactory(int type, FactoryPtr factory) {
  return registerWellKnownRealms(type, factory, T::getWellKnownRealms());
}
