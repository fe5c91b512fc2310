/*
 * Maps each realm to a key and each key to one shared pool, so that realms with equal keys use the
 * same connections. bind() and bindExisting() find or make the pool under the mutex, point the
 * realm at it, and retire the pool the realm left behind once the mutex is free. probe() retries
 * marked servers between two rounds of housekeeping on the pools. One DownServers object, handed
 * to the pools through their options, carries what connections met back to probe() and
 * everyServerDown().
 */
#include "directory/directory_registry.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "directory/ldap_connection.h"

namespace {

std::unique_ptr<DirectoryConnection> openLdap(const LdapConnectionOptions& options) {
  return std::make_unique<LdapConnection>(options);
}

void wipe(std::string* secret) {
  // clear() only resets the length and leaves the bytes in the buffer, so they are overwritten
  // first; explicit_bzero is a write that the optimiser may not drop.
  if (!secret->empty()) explicit_bzero(&(*secret)[0], secret->size());
  secret->clear();
}

}  // namespace

DirectoryRegistry::DirectoryRegistry(DirectoryConnectionFactory factory,
                                     const DirectoryPoolSettings& settings, ClockSource clock)
    : factory_(std::move(factory)),
      settings_(settings),
      clock_(std::move(clock)),
      downServers_(boost::make_shared<DownServers>(settings.firstBackoff, settings.maxBackoff,
                                                   clock_)) {}

const boost::shared_ptr<DirectoryRegistry>& DirectoryRegistry::processWide() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // environment is read a single time.
  static const boost::shared_ptr<DirectoryRegistry> registry =
      boost::make_shared<DirectoryRegistry>(openLdap, DirectoryPoolSettings::fromEnvironment());
  return registry;
}

boost::shared_ptr<DirectoryPool> DirectoryRegistry::bind(const QORGUID& realm,
                                                         const std::string& key,
                                                         LdapConnectionOptions* options,
                                                         const DirectoryLocation& location,
                                                         int pageSize) {
  // Must come before the pool is made: its options are immutable afterwards, and its connections
  // report to the marks through them.
  options->downServers = downServers_;
  boost::shared_ptr<DirectoryPool> pool;
  boost::shared_ptr<DirectoryPool> left;  // retired after the lock is let go
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::shared_ptr<DirectoryPool>& slot = pools_[key];
    // When the key already has a pool, the options, location and page size passed in are ignored;
    // the first caller's stay in force.
    if (!slot) {
      slot = boost::make_shared<DirectoryPool>(options, location, pageSize, factory_, settings_,
                                               clock_);
    }
    pool = slot;
    left = rebindLocked(realm, key);
  }
  // The pool's constructor wipes the password it takes, but it does not run when the pool was
  // already there; this covers that case.
  wipe(&options->password);
  if (left) left->retire();
  return pool;
}

boost::shared_ptr<DirectoryPool> DirectoryRegistry::bindExisting(const QORGUID& realm,
                                                                 const std::string& key) {
  boost::shared_ptr<DirectoryPool> pool;
  boost::shared_ptr<DirectoryPool> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pools_.find(key);
    // A miss leaves the realm's earlier binding as it was, and its old pool in the registry, until
    // bind() is called with the password.
    if (found == pools_.end()) return pool;
    pool = found->second;
    left = rebindLocked(realm, key);
  }
  if (left) left->retire();
  return pool;
}

// Answers a pool only when its last realm moves away. With realms A and B both on K1, moving A to
// K2 answers null because B still names K1; moving B as well takes K1's pool out of the map and
// answers it. The caller retires it after unlocking, since retire() closes connections.
boost::shared_ptr<DirectoryPool> DirectoryRegistry::rebindLocked(const QORGUID& realm,
                                                                 const std::string& key) {
  auto bound = keyOfRealm_.find(realm);
  if (bound == keyOfRealm_.end()) {
    keyOfRealm_.emplace(realm, key);
    return boost::shared_ptr<DirectoryPool>();
  }
  if (bound->second == key) return boost::shared_ptr<DirectoryPool>();
  // A copy, because the next line overwrites the string that the scan and the lookup below still
  // need.
  const std::string previous = bound->second;
  bound->second = key;
  for (const auto& entry : keyOfRealm_) {
    if (entry.second == previous) return boost::shared_ptr<DirectoryPool>();
  }
  boost::shared_ptr<DirectoryPool> left;
  auto old = pools_.find(previous);
  if (old != pools_.end()) {
    left = old->second;
    pools_.erase(old);
  }
  return left;
}

bool DirectoryRegistry::answers(DirectoryPool& pool, const std::string& url) {
  std::unique_ptr<DirectoryConnection> connection = pool.probeConnection(url);
  SearchRequest rootDse;
  rootDse.base = "";
  rootDse.scope = SearchScope::kBase;
  rootDse.attributes = {"namingContexts"};
  SearchPage page;
  // The connection reports to the down marks what it met; an answer of any kind lifts the mark.
  (void)connection->search(rootDse, &page);
  // The verdict is read from the marks and not from the search result, so a server that answers
  // with an error still counts as up.
  for (const DownServers::Mark& mark : downServers_->marks()) {
    if (mark.url == url) return false;
  }
  return true;
}

size_t DirectoryRegistry::probe() {
  std::vector<boost::shared_ptr<DirectoryPool>> pools;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointers keep the pools alive through the slow work below, which runs without the
    // mutex even if another thread unbinds or clears them meanwhile.
    for (const auto& entry : pools_) pools.push_back(entry.second);
  }
  for (const auto& pool : pools) pool->closeIdle();
  for (const std::string& url : claimTrials(pools)) {
    DirectoryPool* serving = nullptr;
    for (const auto& pool : pools) {
      if (pool->serves(url)) {
        serving = pool.get();
        break;
      }
    }
    // No directory of the registry names it any more.
    if (serving == nullptr) {
      downServers_->markUp(url);
      continue;
    }
    if (!answers(*serving, url)) continue;
    // Run again after each server that came back, so that quiet pools can return to it in this
    // probe instead of the next.
    for (const auto& pool : pools) pool->closeIdle();
  }
  dropUnusedPools();
  return downServers_->count();
}

std::vector<std::string> DirectoryRegistry::claimTrials(
    const std::vector<boost::shared_ptr<DirectoryPool>>& pools) {
  // Servers whose back-off ran out come first; the loop then adds servers of pools that are wholly
  // marked, each only if claimTrial() grants it.
  std::vector<std::string> claimed = downServers_->claimDueTrials();
  for (const auto& pool : pools) {
    const std::vector<std::string> urls = pool->serverUrls();
    if (!downServers_->allMarked(urls)) continue;
    for (const std::string& url : urls) {
      if (downServers_->claimTrial(url)) claimed.push_back(url);
    }
  }
  return claimed;
}

bool DirectoryRegistry::everyServerDown(const DirectoryLocation& location) {
  if (!anyServerDown()) return false;
  std::vector<std::string> urls;
  for (const DirectoryServerUrl& server : location.servers) urls.push_back(server.url());
  if (!downServers_->allMarked(urls)) return false;
  std::vector<boost::shared_ptr<DirectoryPool>> serving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : pools_) {
      // One server in common is enough for a pool to be kept, even if its list differs from the
      // location's.
      const bool serves = std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
        return entry.second->serves(url);
      });
      if (serves) serving.push_back(entry.second);
    }
  }
  for (const auto& pool : serving) pool->noteOfflineUse();
  return true;
}

void DirectoryRegistry::dropUnusedPools() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (!it->second->unused()) {
      ++it;
      continue;
    }
    // The realms go before the pool, because the comparison reads the key stored in the pool's map
    // entry. A realm dropped here starts afresh with its next bind().
    for (auto realm = keyOfRealm_.begin(); realm != keyOfRealm_.end();) {
      if (realm->second != it->first) {
        ++realm;
        continue;
      }
      bindings_.forget(realm->first);
      realm = keyOfRealm_.erase(realm);
    }
    it = pools_.erase(it);
  }
}

DirectoryRegistry::Counts DirectoryRegistry::counts() const {
  Counts counts;
  // Read before the lock, and each pool is counted in turn, so under load the totals are not one
  // consistent instant.
  counts.serversDown = downServers_->count();
  std::lock_guard<std::mutex> lock(mutex_);
  counts.directories = pools_.size();
  for (const auto& entry : pools_) {
    const DirectoryPool::Counts c = entry.second->counts();
    counts.connections.serviceIdle += c.serviceIdle;
    counts.connections.serviceInUse += c.serviceInUse;
    counts.connections.bindIdle += c.bindIdle;
    counts.connections.bindInUse += c.bindInUse;
    counts.connections.waiting += c.waiting;
  }
  return counts;
}

void DirectoryRegistry::clear() {
  std::map<std::string, boost::shared_ptr<DirectoryPool>> pools;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the registry under the mutex while the local map keeps the pools alive, so
    // that retire() can close connections after it is released.
    pools.swap(pools_);
    keyOfRealm_.clear();
  }
  bindings_.clear();
  for (const auto& entry : pools) entry.second->retire();
  downServers_->clear();
}
