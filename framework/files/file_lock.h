// An exclusive lock across processes on a lock file ("<path>.lock" beside the file it guards,
// mode 0600), held for the lifetime of a QORFileLock.
//
// A process holds one lock per path, counted: a lock taken again while the process holds it
// (the host holds it around a whole command, the stores it calls take it again) only raises the
// count, so nesting never deadlocks on flock's per-open-file semantics. Other processes wait
// until the count is back at 0 and the file is closed.
//
// Threads: a process-wide recursive mutex is held with the lock, so other threads of the
// process wait for it too; a QORFileLock must be released on the thread that took it.
#pragma once

#include <string>

#include "framework/base/export.h"

class QOR_FRAMEWORK_API QORFileLock {
 public:
  // Takes the lock of `path` (the file guarded, not the lock file), waiting for it. Check
  // held(): when the lock file cannot be made or locked, nothing is held and the error message
  // says why.
  explicit QORFileLock(const std::string& path);
  ~QORFileLock();
  QORFileLock(const QORFileLock&) = delete;
  QORFileLock& operator=(const QORFileLock&) = delete;

  bool held() const { return held_; }

 private:
  std::string lockPath_;
  bool held_ = false;
};
