// The agent configuration as the service holds it: one snapshot in service at a time, an
// immutable pair of messages shared by pointer, so that a request that took it reads one
// configuration from start to end, whatever is reloaded meanwhile.
//
// A reload (SIGHUP, or after a realm edit) reads the file again; one that fails keeps the last
// good snapshot in service and says why in the log. A realm edit takes the configuration's file
// lock (QORFileLock, which qorauth in-process takes too), reads the file fresh under it so that
// no edit builds on a stale one, and holds the lock until the new file is read back: the next
// request sees the edit.
//
// Every reading of the file is counted, the first at start included, for /metrics.
//
// Threads: safe for concurrent use. The current snapshot is guarded by a mutex held only to
// swap or copy the pointer, the reload counts with it; edits serialise on the file lock (its
// process-wide mutex keeps the other threads out as well as other processes).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/agent/configuration.h"
#include "framework/files/file_lock.h"

struct ConfigurationSnapshot {
  QORConfiguration::Snapshot message;     // what the engine reads (pinned for the request)
  QORConfiguration::Snapshot rightsView;  // what rights are read from: grants only when trusted
};
using SnapshotPtr = boost::shared_ptr<const ConfigurationSnapshot>;

class ConfigurationStore {
 public:
  struct ReloadCounts {
    uint64_t reloads = 0;           // readings of the file, failed ones included
    uint64_t failures = 0;
    bool lastSucceeded = false;
    std::chrono::system_clock::time_point lastSuccess;  // of the snapshot in service
  };

  // `path`: the resolved configuration file (config_setup.h has made it when it was missing).
  explicit ConfigurationStore(std::string path);

  // Reads the file and puts it in service. 0; -1 with *error, the last good snapshot (if any)
  // staying in service. Logs what happened either way.
  int reload(std::string* error);
  SnapshotPtr current() const;
  ReloadCounts reloadCounts() const;
  const std::string& path() const { return path_; }

  // A realm edit: the file's lock and the snapshot read under it.
  class Edit {
   public:
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;
    ~Edit();
    const SnapshotPtr& snapshot() const { return snapshot_; }
    // Made by beginEdit.
    Edit(ConfigurationStore& store, std::unique_ptr<QORFileLock> lock, SnapshotPtr snapshot);

   private:
    ConfigurationStore& store_;
    std::unique_ptr<QORFileLock> lock_;
    SnapshotPtr snapshot_;
  };
  // Null with *error when the lock or the file cannot be had. The Edit's end reads the file
  // back and puts it in service, before it lets the lock go. REQUIRES: the Edit ends on the
  // thread that began it.
  std::unique_ptr<Edit> beginEdit(std::string* error);

 private:
  int read(SnapshotPtr* out, std::string* error) const;
  void publish(SnapshotPtr snapshot);
  void countFailure();

  const std::string path_;
  mutable std::mutex mutex_;
  SnapshotPtr current_;  // under mutex_
  ReloadCounts counts_;  // under mutex_
};
