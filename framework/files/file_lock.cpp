// flock locks belong to an open file description: a second open() of the same lock file in
// this process would wait for the first forever. So the process keeps one descriptor per lock
// file and counts how often it is held.
#include "framework/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "framework/base/error.h"

namespace {

struct Held {
  int fd = -1;
  int depth = 0;
};

std::recursive_mutex& processMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::map<std::string, Held>& heldLocks() {
  static std::map<std::string, Held> locks;
  return locks;
}

// Opens (or makes) the lock file without following a link; its mode is set explicitly, not
// left to the umask.
int openLockFile(const std::string& lockPath) {
  const int fd =
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    setErrorMessage("Couldn't open the lock file %s: %s", lockPath.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setErrorMessage("The lock file %s is not a regular file", lockPath.c_str());
    return -1;
  }
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

bool lockExclusive(int fd, const std::string& lockPath) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    setErrorMessage("Couldn't lock %s: %s", lockPath.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

QORFileLock::QORFileLock(const std::string& path) : lockPath_(path + ".lock") {
  processMutex().lock();
  Held& entry = heldLocks()[lockPath_];
  if (entry.depth > 0) {
    ++entry.depth;
    held_ = true;
    return;
  }
  const int fd = openLockFile(lockPath_);
  if (fd >= 0 && lockExclusive(fd, lockPath_)) {
    entry.fd = fd;
    entry.depth = 1;
    held_ = true;
    return;
  }
  if (fd >= 0) ::close(fd);
  heldLocks().erase(lockPath_);
  processMutex().unlock();
}

QORFileLock::~QORFileLock() {
  if (!held_) return;
  auto found = heldLocks().find(lockPath_);
  if (found != heldLocks().end() && --found->second.depth == 0) {
    ::close(found->second.fd);  // releases the flock
    heldLocks().erase(found);
  }
  processMutex().unlock();
}
