/*
 * Makes, opens and checks the service's state folder, then works inside it through its descriptor.
 * Opening goes in two steps, for the folder itself and for subfolders alike: makeFolder creates
 * what is missing, and openCheckedFolder opens it without following a link and checks the owner
 * and mode of what it opened. The methods that open, remove or rename by name first pass the name
 * through isStateName, so a name can't lead out of the folder. Failures come back as null or -1
 * with the reason in *error.
 */
#include "service/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Uses errno as it stands on entry, so call it before anything else can change it.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
// 040750 gives "0750". Four digits and the terminator fit the buffer.
std::string octal(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A trailing slash would make the kernel follow a link in the last component, and the link check
// would then see its target. "/" itself is kept.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A user other than root keeps the service's state where the XDG rules put it.
std::string defaultPath() {
  if (geteuid() == 0) return kDefaultStatePath;
  std::string base = environmentValue("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is invalid by its own rules and ignored.
  if (base.empty() || base[0] != '/') base = environmentValue("HOME") + "/.local/state";
  return base + "/qor-agent";
}

// The default's parents may be missing for a user's first run; they are made the user's alone.
void makeParents(const std::string& path) {
  // Starts past the root's slash and stops before the last component: for
  // "/home/u/.local/state/qor-agent" it tries "/home", "/home/u", "/home/u/.local" and
  // "/home/u/.local/state".
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // The result is ignored: a parent that exists fails with EEXIST, and a parent that can't be
    // made shows up when makeFolder tries the folder itself.
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

// What is wrong with an opened file or folder that the service's state may be kept in; empty
// when nothing is.
std::string ownershipProblem(const struct stat& st, const std::string& path) {
  if (st.st_uid != geteuid()) {
    return path + " is owned by uid " + std::to_string(st.st_uid) + ", not by the service's uid " +
           std::to_string(geteuid());
  }
  // Any bit for group or others is enough: 0750 & 077 leaves 050 and is refused, while 0700, 0600
  // and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return path + " is open to group or others (mode " + octal(st.st_mode) + "); it must be " +
           (S_ISDIR(st.st_mode) ? "0700" : "0600");
  }
  return std::string();
}

// Opens the folder `name` of `dirfd` (AT_FDCWD: a path) without following a link, and checks it.
int openCheckedFolder(int dirfd, const std::string& name, const std::string& path,
                      std::string* error) {
  struct stat st;
  // This look is there for a clear message about a link or a non-folder; the flags of openat below
  // enforce the same on whatever the name stands for by then.
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *error = errnoText(path);
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = path + " is a symbolic link; the state folder must be a folder of its own";
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a folder";
    return -1;
  }
  const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errnoText(path);
    return -1;
  }
  // Checked again on what was opened: the name may have changed hands since the look.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + " is not a folder";
    close(fd);
    return -1;
  }
  const std::string problem = ownershipProblem(st, path);
  if (!problem.empty()) {
    *error = problem;
    close(fd);
    return -1;
  }
  return fd;
}

// Makes the folder `name` of `dirfd` when it is missing; 0700 whatever the umask.
int makeFolder(int dirfd, const std::string& name, const std::string& path, std::string* error) {
  if (mkdirat(dirfd, name.c_str(), 0700) == 0) {
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // mkdirat's mode is cut by the umask (0277 would leave 0500), so the mode is set again on
      // the open folder.
      const int changed = fchmod(fd, 0700);
      close(fd);
      if (changed == 0) return 0;
    }
  } else if (errno == EEXIST) {
    // Whatever already has the name is accepted here, unchanged and unchecked, so callers must go
    // on to openCheckedFolder.
    return 0;
  }
  *error = errnoText("cannot make " + path);
  return -1;
}

// Tries a plain unlink first, which removes a link itself and never its target. EISDIR (Linux) or
// EPERM (POSIX) suggests a folder, which is emptied by recursion and then removed. A name already
// gone counts as removed.
int removeAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    // After a successful fdopendir the descriptor belongs to the stream and closedir closes it;
    // only this path closes it by hand.
    close(fd);
    return -1;
  }
  int result = 0;
  while (const dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // One entry that can't be removed doesn't stop the others, but the folder then stays and the
    // result is -1.
    if (removeAt(dirfd(folder), entry->d_name) != 0) result = -1;
  }
  closedir(folder);
  if (result != 0) return -1;
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

bool isStateName(const std::string& name) {
  // A NUL is refused because c_str() would end there, and the system call would see a shorter name
  // than the one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::unique_ptr<StateFolder> StateFolder::open(const std::string& given, std::string* error) {
  const std::string path = withoutTrailingSlashes(given.empty() ? defaultPath() : given);
  // Only the default path gets its parents made; a path that was given must have them already, or
  // makeFolder fails.
  if (given.empty()) makeParents(path);
  if (makeFolder(AT_FDCWD, path, "the state folder " + path, error) != 0) return nullptr;
  const int fd = openCheckedFolder(AT_FDCWD, path, "the state folder " + path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<StateFolder>(path, fd);
}

std::string StateFolder::pathOf(const std::string& name) const {
  return path_ == "/" ? "/" + name : path_ + "/" + name;
}

int StateFolder::openFile(const std::string& name, int flags, std::string* error) const {
  if (!isStateName(name)) {
    *error = "'" + name + "' is not a file name of the state folder";
    return -1;
  }
  // 0600 applies only when O_CREAT makes the file. An existing one keeps its mode, and
  // ownershipProblem refuses it if that is, say, 0640.
  const int fd = openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errnoText(pathOf(name));
    return -1;
  }
  struct stat st;
  std::string problem;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = pathOf(name) + " is not a file";
  } else {
    problem = ownershipProblem(st, pathOf(name));
  }
  if (!problem.empty()) {
    *error = problem;
    close(fd);
    return -1;
  }
  return fd;
}

std::unique_ptr<StateFolder> StateFolder::subfolder(const std::string& name,
                                                    std::string* error) const {
  if (!isStateName(name)) {
    *error = "'" + name + "' is not a folder name of the state folder";
    return nullptr;
  }
  const std::string path = pathOf(name);
  if (makeFolder(fd_.get(), name, path, error) != 0) return nullptr;
  const int fd = openCheckedFolder(fd_.get(), name, path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<StateFolder>(path, fd);
}

int StateFolder::remove(const std::string& name, std::string* error) const {
  if (!isStateName(name)) {
    *error = "'" + name + "' is not a name of the state folder";
    return -1;
  }
  if (removeAt(fd_.get(), name.c_str()) == 0) return 0;
  *error = errnoText("cannot remove " + pathOf(name));
  return -1;
}

int StateFolder::rename(const std::string& name, const std::string& newName,
                        std::string* error) const {
  if (!isStateName(name) || !isStateName(newName)) {
    *error = "'" + name + "' or '" + newName + "' is not a name of the state folder";
    return -1;
  }
  // RENAME_NOREPLACE makes the kernel refuse a taken name with EEXIST in the same step, so nothing
  // can slip in between a look and the rename.
  if (renameat2(fd_.get(), name.c_str(), fd_.get(), newName.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  *error = errnoText("cannot rename " + pathOf(name) + " to " + newName);
  return -1;
}
