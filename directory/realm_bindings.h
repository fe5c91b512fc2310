// RealmBindings: what binding a directory realm takes (its URL list parsed, its service
// login's stored password decrypted and digested into the registry's key), made once and
// shared by the requests that bind the realm after, instead of once per request.
//
// A binding answers only a realm whose record (name, URL list, number, login, own id), whose
// protected storage (QORProtectedStorage::version(): a password set or removed by this process
// or by another) and whose connection settings are all those it was made from; any change
// makes the next request bind anew and replace it. It holds no secret: the password reaches
// only the pool that the first binding made (the registry's), and the key holds the keyed
// digest of it, nothing that gives it away. A realm whose directory left the registry binds
// anew, which reads the password again.
//
// Threads: safe for concurrent use. The map is guarded by a mutex held only to find, replace
// or drop a pointer; the bindings themselves are immutable and shared by pointer, so a request
// keeps the one it found whatever replaces it meanwhile.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "directory/directory_url.h"
#include "framework/security/guid.h"
#include "framework/storage/protected_storage.h"

struct RealmBinding {
  // What the binding was made from.
  struct Source {
    std::string name;
    std::string directory;
    int directoryNumber = 0;
    std::string login;
    QORGUID ownId;
    QORProtectedStorage::Version storage;
    int networkTimeoutMs = 0;
    int operationTimeoutMs = 0;
    std::string caCertificateFile;
    int pageSize = 0;
    bool operator==(const Source& o) const;
  };

  Source source;
  DirectoryLocation location;
  std::string key;  // the registry's (directory_key.h)
};

class RealmBindings {
 public:
  using Ptr = boost::shared_ptr<const RealmBinding>;

  // The realm's binding when it was made from `source`; null otherwise.
  Ptr find(const QORGUID& realm, const RealmBinding::Source& source) const;
  void keep(const QORGUID& realm, Ptr binding);
  void forget(const QORGUID& realm);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<QORGUID, Ptr> byRealm_;
};
