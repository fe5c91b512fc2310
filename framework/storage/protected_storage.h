// Protected storage: logins and passwords of directory connections, kept encrypted.
//
// One file beside the agent configuration ("<config>.secrets", mode 0600) holds the entries;
// each is encrypted and authenticated (libsodium) under a key kept in its own 0600 file
// ("<config>.key"), made on first use. The file is replaced safely on every change. A damaged
// or tampered file or key is refused with a clear error, never read as empty. Nothing secret
// ever reaches a log or an error text. A key or store file that another user owns, or that
// others may read, is refused with an error that names it and the fix.
//
// Threads and processes: a change reads, changes and writes the store under the
// configuration's lock (QORFileLock on getConfigurationFile(), taken again when the caller
// holds it), so concurrent changes from any thread or process all land. Reads take no lock:
// they see the old store or the new one whole.
#pragma once

#include <cstdint>
#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORProtectedStorage {
 public:
  // getLogin's answer when no entry has the key: not a failure, so it is not a result code.
  static constexpr int kNoEntry = 1;

  // Stores (or replaces) the entry under `key`; 0 on success, -1 with the error message set.
  static int setLogin(const std::string& key, const std::string& login,
                      const std::string& password);
  // 0 and the outputs set; kNoEntry when there is no such entry; -1 on failure (damage, tampering).
  static int getLogin(const std::string& key, std::string* login, std::string* password);
  // 0 when removed or absent; -1 on failure.
  static int removeLogin(const std::string& key);

  // What tells one state of the store from another without reading or decrypting it, for
  // callers that keep what they derived from an entry: the files' paths, their identity
  // (device, inode), size and times, and the changes this process made. Every change replaces
  // the store file, so an equal version read before a getLogin and again later means no change
  // in between (a change by this process counts even within one tick of the file clock).
  // While a watch on the files' folder tells their changes (setWatched), the files are not
  // looked at: the changes this process made and those the watch counted tell the states apart.
  struct FileStamp {
    bool present = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    bool operator==(const FileStamp& o) const {
      return present == o.present && device == o.device && inode == o.inode && size == o.size &&
             modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
  };
  struct Version {
    std::string storePath, keyPath;
    FileStamp store, key;
    uint64_t localChanges = 0;
    uint64_t outsideChanges = 0;  // counted by the watch
    bool watched = false;
    bool operator==(const Version& o) const {
      return localChanges == o.localChanges && outsideChanges == o.outsideChanges &&
             watched == o.watched && store == o.store && key == o.key &&
             storePath == o.storePath && keyPath == o.keyPath;
    }
    bool operator!=(const Version& o) const { return !(*this == o); }
  };
  static Version version();

  // For a process that watches the folder of the configuration file (the agent service): with
  // `watched`, version() reads no file and counts on noteOutsideChange, which the watch calls
  // for every event on a file of protected storage (isStorageFile) and for lost events; without,
  // it reads the files' stamps again. Between the change and the watch's event a version may
  // still be the old one: the caller's next version after the event is a new one.
  static void setWatched(bool watched);
  static void noteOutsideChange();
  // Whether `name`, in the folder of the configuration file named `configName`, is a file of
  // protected storage.
  static bool isStorageFile(const std::string& configName, const std::string& name);
};
