/*
 * Keeps two things under one mutex: a table of open stores by realm id, and the realm list read
 * for one snapshot. A new snapshot makes realms() read the list again and drop the folders of ids
 * no longer in it. store() hands out an open store or goes through openStore(), which moves
 * damaged files away and tries once more. forget() takes the mutex itself, so its callers must not
 * hold it, while openStore() and setAside() run with it held.
 */
#include "service/cache/directory_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include "framework/base/log.h"
#include "framework/base/result_codes.h"
#include "framework/security/realm.h"
#include "front/authm_local.h"
#include "host/client_context.h"

namespace {

const char kCacheFolder[] = "cache";

}  // namespace

std::unique_ptr<DirectoryCache> DirectoryCache::open(const StateFolder& state,
                                                     const CacheSettings& defaults,
                                                     std::unique_ptr<CacheClock> clock,
                                                     std::string* error) {
  std::unique_ptr<StateFolder> folder = state.subfolder(kCacheFolder, error);
  if (!folder) return nullptr;
  return std::make_unique<DirectoryCache>(std::move(folder), defaults, std::move(clock));
}

DirectoryCache::DirectoryCache(std::unique_ptr<StateFolder> folder, const CacheSettings& defaults,
                               std::unique_ptr<CacheClock> clock)
    : folder_(std::move(folder)), defaults_(defaults), clock_(std::move(clock)) {}

boost::shared_ptr<const CachedRealms> DirectoryCache::realms(const SnapshotPtr& snapshot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both tests are needed: realmsOf_ starts out null, so a null snapshot would otherwise match
    // before anything was read.
    if (realms_ && realmsOf_ == snapshot) return realms_;
  }
  // Built without the lock, so two threads may both read the list for a new snapshot; the later
  // one to finish replaces the memo.
  auto found = boost::make_shared<CachedRealms>();
  bool listed = false;
  {
    QORConfigurationPin pin(snapshot ? snapshot->message : QORConfiguration::Snapshot());
    applyClientContext(ClientIdentity(), {});  // the agent itself reads the realm list
    QORAuthMLocal authm{QORAccessProviderPtr()};
    QORRealmList list;
    listed = authm.getRealm(&list) == qor_result::kOk;
    for (const auto& realm : list) {
      const auto* directory = dynamic_cast<const QORDirRealm*>(realm.get());
      // A realm must both have the class and carry the directory type to be cached; others are
      // passed over and so count as gone in forgetGone().
      if (directory == nullptr || realm->type != qor_auth_type::kDirectory) continue;
      CachedRealm entry{realm->id, realm->name, {}, directory->directory,
                        directory->directoryNumber};
      std::string warning;
      entry.settings = realmCacheSettings(directory->directory, defaults_, &warning);
      if (!warning.empty()) {
        Log("cache: realm %s: %s; the service's default is kept", realm->name.c_str(),
            warning.c_str());
      }
      (*found)[realm->id.toString()] = entry;
    }
  }
  // A realm list that could not be read says nothing of which realms are gone.
  if (!listed) return found;
  // Called before the lock is taken, because forget() locks the same non-recursive mutex and would
  // deadlock under it.
  forgetGone(*found);
  std::lock_guard<std::mutex> lock(mutex_);
  realmsOf_ = snapshot;
  realms_ = found;
  return realms_;
}

void DirectoryCache::forgetGone(const CachedRealms& realms) {
  std::vector<std::string> gone;
  DIR* listing = opendir(folder_->path().c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    // Folders set aside are the administrator's to look at and remove.
    if (name == "." || name == ".." || name.find('.') != std::string::npos) continue;
    // Folder names and the map's keys are both the id's text, so they compare directly.
    if (realms.count(name) == 0) gone.push_back(name);
  }
  closedir(listing);
  // Removal waits until the listing is closed, so the folder does not change while readdir walks
  // it.
  for (const std::string& id : gone) forget(id);
}

boost::shared_ptr<RealmStore> DirectoryCache::store(const QORGUID& realm) {
  const std::string id = realm.toString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = stores_.find(id);
    if (found != stores_.end() && !found->second->damaged()) return found->second;
  }
  // Opened under the lock: LMDB allows one environment per file in a process, so two first
  // uses at once must not both open it.
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again because another thread may have opened or replaced the store between the two
  // locks.
  auto found = stores_.find(id);
  if (found != stores_.end() && found->second->damaged()) {
    Log("cache: the cache of realm %s is damaged; it is set aside and a fresh one started",
        id.c_str());
    // Only the table's pointer goes; a request that still holds the store keeps it alive.
    stores_.erase(found);
    setAside(id);
  } else if (found != stores_.end()) {
    return found->second;
  }
  boost::shared_ptr<RealmStore> opened = openStore(id);
  if (opened) stores_[id] = opened;
  return opened;
}

boost::shared_ptr<RealmStore> DirectoryCache::existingStore(const QORGUID& realm) {
  const std::string id = realm.toString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stores_.count(id) != 0) return stores_[id];
  }
  // Checked on disk first because store() would make the folder.
  struct stat st;
  if (stat(folder_->pathOf(id).c_str(), &st) != 0) return nullptr;
  return store(realm);
}

// REQUIRES: mutex_ held.
boost::shared_ptr<RealmStore> DirectoryCache::openStore(const std::string& id) {
  std::string error;
  // The second round is for the fresh folder after damaged files were set aside. A failure other
  // than damage ends the loop at once and leaves the files where they are.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<StateFolder> folder = folder_->subfolder(id, &error);
    if (!folder) break;
    bool damaged = false;
    std::unique_ptr<RealmStore> opened = RealmStore::open(folder->path(), &damaged, &error);
    if (opened) return boost::shared_ptr<RealmStore>(opened.release());
    if (!damaged) break;
    Log("cache: %s; it is set aside and a fresh one started", error.c_str());
    setAside(id);
  }
  Log("cache: realm %s goes without a cache: %s", id.c_str(), error.c_str());
  return nullptr;
}

void DirectoryCache::setAside(const std::string& id) {
  std::string error;
  // The dot in the new name is what makes forgetGone() pass the folder over, e.g. ID.damaged-5000
  // at clock time 5000.
  const std::string aside = id + ".damaged-" + std::to_string(clock_->now());
  // Removal is tried only when the rename fails, since either one frees the name for a fresh
  // store.
  if (folder_->rename(id, aside, &error) != 0 && folder_->remove(id, &error) != 0) {
    Log("cache: %s", error.c_str());
    return;
  }
  Log("cache: the damaged cache of realm %s is kept as %s", id.c_str(),
      folder_->pathOf(aside).c_str());
}

void DirectoryCache::forget(const std::string& realmId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stores_.erase(realmId);
  }
  std::string error;
  // The id arrives as plain text, so it must pass as a state name before it is used to remove a
  // folder.
  if (isStateName(realmId) && folder_->remove(realmId, &error) != 0) {
    Log("cache: %s", error.c_str());
  }
}
