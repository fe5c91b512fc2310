// The service's cache of its directory realms: one RealmStore per realm, opened at its first
// use in the state folder's cache/ subfolder (cache/<realm id>/), and the realms of the
// configuration in service with the lifetimes each is kept for (cache_settings.h).
//
// A store that cannot be opened because its files are damaged, or that a read finds damaged,
// is set aside (renamed cache/<realm id>.damaged-<time>, with a log line) and a fresh one takes
// its place; when even that fails the realm goes without a cache, which only costs speed. A
// realm that leaves the configuration loses its store and folder.
//
// Threads: safe for concurrent use: the table of stores and the realms' memo are guarded by a
// mutex held only to find or swap an entry; the stores are shared by pointer and guard
// themselves, so a store set aside stays valid for the request still using it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/security/guid.h"
#include "service/cache/cache_clock.h"
#include "service/cache/cache_settings.h"
#include "service/cache/login_fingerprints.h"
#include "service/cache/realm_store.h"
#include "service/configuration_store.h"
#include "service/state_folder.h"

// A directory realm of the configuration in service, as the cache sees it.
struct CachedRealm {
  QORGUID id;
  std::string name;
  CacheSettings settings;
  std::string directory;    // the realm's directory text (its servers), as configured
  int directoryNumber = 0;  // the port of its URLs that name none
};
using CachedRealms = std::map<std::string, CachedRealm>;  // by the id's text

class DirectoryCache {
 public:
  // Null with *error when the cache's folder cannot be had in the state folder.
  static std::unique_ptr<DirectoryCache> open(const StateFolder& state,
                                              const CacheSettings& defaults,
                                              std::unique_ptr<CacheClock> clock,
                                              std::string* error);
  DirectoryCache(std::unique_ptr<StateFolder> folder, const CacheSettings& defaults,
                 std::unique_ptr<CacheClock> clock);
  DirectoryCache(const DirectoryCache&) = delete;
  DirectoryCache& operator=(const DirectoryCache&) = delete;

  int64_t now() const { return clock_->now(); }

  // The directory realms of `snapshot` (read once per snapshot). Removes the stores of realms
  // that are gone from it. REQUIRES: the calling thread may set its client context (a worker).
  boost::shared_ptr<const CachedRealms> realms(const SnapshotPtr& snapshot);
  // The store of `realm`, opened (or made) when first asked; null when the realm goes without.
  boost::shared_ptr<RealmStore> store(const QORGUID& realm);
  // The store of `realm` when it is open or on disk already; never makes one.
  boost::shared_ptr<RealmStore> existingStore(const QORGUID& realm);
  // Drops the realm's store and its folder.
  void forget(const std::string& realmId);
  // What this run knows of the kept verifiers' passwords (login_fingerprints.h).
  LoginFingerprints& fingerprints() { return fingerprints_; }

 private:
  boost::shared_ptr<RealmStore> openStore(const std::string& id);
  void setAside(const std::string& id);
  void forgetGone(const CachedRealms& realms);

  const std::unique_ptr<StateFolder> folder_;
  const CacheSettings defaults_;
  const std::unique_ptr<CacheClock> clock_;
  LoginFingerprints fingerprints_;
  std::mutex mutex_;
  std::map<std::string, boost::shared_ptr<RealmStore>> stores_;  // under mutex_
  SnapshotPtr realmsOf_;  // under mutex_: held, so that no later snapshot takes its address
  boost::shared_ptr<const CachedRealms> realms_;                 // under mutex_
};
