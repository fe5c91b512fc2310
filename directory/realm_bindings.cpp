/*
 * Remembers one binding per realm and hands it out only while its source still equals the
 * caller's. A lookup copies the pointer under the lock and compares afterwards; a mismatch gives
 * null and leaves the old entry in place until keep() replaces it.
 */
#include "directory/realm_bindings.h"

#include <utility>

bool RealmBinding::Source::operator==(const Source& o) const {
  return directoryNumber == o.directoryNumber && networkTimeoutMs == o.networkTimeoutMs &&
         operationTimeoutMs == o.operationTimeoutMs && pageSize == o.pageSize &&
         ownId == o.ownId && storage == o.storage && name == o.name &&
         directory == o.directory && login == o.login &&
         caCertificateFile == o.caCertificateFile;
}

RealmBindings::Ptr RealmBindings::find(const QORGUID& realm,
                                       const RealmBinding::Source& source) const {
  Ptr found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = byRealm_.find(realm);
    if (it == byRealm_.end()) return Ptr();
    found = it->second;
  }
  return found->source == source ? found : Ptr();
}

void RealmBindings::keep(const QORGUID& realm, Ptr binding) {
  Ptr replaced;  // let go after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  Ptr& slot = byRealm_[realm];
  replaced.swap(slot);
  slot = std::move(binding);
}

void RealmBindings::forget(const QORGUID& realm) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the binding
  // is freed without holding up other threads.
  Ptr dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = byRealm_.find(realm);
  if (it == byRealm_.end()) return;
  dropped.swap(it->second);
  byRealm_.erase(it);
}

void RealmBindings::clear() {
  std::map<QORGUID, Ptr> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(byRealm_);
}
