#include "framework/files/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/files/descriptor.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"
#include "framework/files/file_move.h"
#include "framework/files/temp_file.h"

namespace {

struct Split {
  std::string folder;
  std::string name;
};

Split splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

[[nodiscard]] bool writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The mode the new file takes: the replaced regular file's, else 0600.
mode_t modeFor(const std::string& path, const QORReplaceOptions& options) {
  struct stat target {};
  if (options.ownerOnly || ::lstat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
    return 0600;
  return target.st_mode & 07777;
}

// Whether the name still stands for the file we hold open.
bool nameIsOurs(const std::string& name, int fd) {
  struct stat byName {}, held {};
  return ::lstat(name.c_str(), &byName) == 0 && ::fstat(fd, &held) == 0 &&
         byName.st_dev == held.st_dev && byName.st_ino == held.st_ino;
}

bool syncFolder(const std::string& folder) {
  QORDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// Temporary files of the target that a killed save left: ours by name, regular and owned by us.
void removeStaleTemporaries(const Split& target) {
  DIR* dir = ::opendir(target.folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (TemporaryFile::isTmpNameOf(entry->d_name, target.name) &&
        ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      stale.push_back(entry->d_name);
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

int fail(const std::string& path, const char* step, int error) {
  setErrorMessage("Couldn't replace %s (%s): %s", path.c_str(), step, std::strerror(error));
  return qor_result::kFailed;
}

// Everything up to the rename, on the descriptor that made the file.
int writeTemporary(int fd, const std::string& path, const void* data, size_t size,
                   const QORReplaceOptions& options) {
  if (!writeAll(fd, static_cast<const unsigned char*>(data), size)) return fail(path, "write", errno);
  if (::fchmod(fd, modeFor(path, options)) != 0) return fail(path, "mode", errno);
  if (::fsync(fd) != 0) return fail(path, "flush", errno);
  return qor_result::kOk;
}

int moveIntoPlace(const std::string& tmp, int fd, const std::string& path,
                  const QORReplaceOptions& options) {
  // Someone who can write the folder may have swapped the name for a link or a file of theirs;
  // such a name is never moved onto the target.
  if (!nameIsOurs(tmp, fd)) {
    setErrorMessage("Couldn't replace %s: its temporary file %s was changed by someone else",
                    path.c_str(), tmp.c_str());
    return qor_result::kFailed;
  }
  if (options.replaceExisting) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(path, "rename", errno);
  } else if (MoveFileExAU(tmp.c_str(), path.c_str(), 0) == 0) {
    return qor_result::kFailed;  // MoveFileExAU has said why
  }
  return qor_result::kOk;
}

}  // namespace

void QORRemoveStaleTemporaries(const std::string& path) {
  if (!path.empty()) removeStaleTemporaries(splitPath(path));
}

int QORReplaceFile(const std::string& path, const void* data, size_t size,
                   const QORReplaceOptions& options) {
  if (path.empty() || (data == nullptr && size != 0)) return invalidArgument();
  const Split target = splitPath(path);
  if (options.removeStale) removeStaleTemporaries(target);


  std::string tmp;
  int made = -1;
  if (TemporaryFile::create(path, &tmp, &made) != 0) return qor_result::kFailed;
  QORDescriptor fd(made);
  if (writeTemporary(fd.get(), path, data, size, options) != 0 ||
      moveIntoPlace(tmp, fd.get(), path, options) != 0) {
    // The name was made for this save alone: whatever stands there now goes (unlink removes a
    // planted link, never what it points to).
    ::unlink(tmp.c_str());
    return qor_result::kFailed;
  }
  if (!syncFolder(target.folder)) {
    return fail(path, "flush of its folder", errno);
  }
  return qor_result::kOk;
}
