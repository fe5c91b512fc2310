// Moving a file over another, so that a reader sees either the old or the new file whole. The
// replaced file's mode is carried over because the target (a configuration) may have been made
// readable to others on purpose, while the temporary file that replaces it starts at 0600.
#include "framework/files/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "framework/base/error.h"

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int fail(const char* from, const char* to, int error) {
  setErrorMessage("Couldn't move %s to %s: %s", from, to, std::strerror(error));
  return 0;
}

// Gives `from` the mode of the regular file it is about to replace. A missing target is fine;
// a symlink target is replaced as a link, so its mode means nothing here.
bool keepTargetMode(int fromFd, const char* from, const char* to) {
  struct stat target;
  if (::lstat(to, &target) != 0) return errno == ENOENT;
  if (!S_ISREG(target.st_mode)) return true;
  const mode_t mode = target.st_mode & 07777;
  return (fromFd >= 0 ? ::fchmod(fromFd, mode) : ::chmod(from, mode)) == 0;
}

// Rename that refuses an existing target. Where the file system lacks RENAME_NOREPLACE, a hard
// link does the same job: link() never replaces.
int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    const int saved = errno;
    ::unlink(to);
    errno = saved;
    return -1;
  }
  return 0;
}

bool syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int MoveFileExAU(const char* from, const char* to, unsigned flags) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') {
    invalidArgument();
    return 0;
  }
  const bool replace = (flags & QOR_MOVEFILE_REPLACE_EXISTING) != 0;
  const bool writeThrough = (flags & QOR_MOVEFILE_WRITE_THROUGH) != 0;

  int fd = -1;
  if (writeThrough) {
    fd = ::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(from, to, errno);
  }
  int error = 0;
  if (replace && !keepTargetMode(fd, from, to)) {
    error = errno;
  } else if (fd >= 0 && ::fsync(fd) != 0) {
    error = errno;
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) return fail(from, to, error);

  const int moved = replace ? ::rename(from, to) : renameNoReplace(from, to);
  if (moved != 0) return fail(from, to, errno);

  if (writeThrough && !syncFolder(folderOf(to))) {
    setErrorMessage("Moved %s to %s but couldn't flush its folder: %s", from, to,
                    std::strerror(errno));
    return 0;
  }
  return 1;
}
