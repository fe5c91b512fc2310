/*
 * Gets the service its listening UNIX stream socket, either by taking over the descriptor that
 * systemd passed or by making one at a path. Making one runs in a fixed order: the address is
 * checked, the folder made, a dead socket file cleared, then come bind, chmod and listen. Errors
 * come back as -1 with a text, and *out is filled in only on success. The activated flag and the
 * path stored there later decide whether removeListenSocket unlinks anything.
 */
#include "service/listen_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kBacklog = 512;

// /run/a/s gives /run/a, /s gives / and a bare s gives the current folder, so makeFolder's climb
// ends at a folder that exists.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Makes the folder (and missing ones above it) 0755; an existing folder is left as it is.
int makeFolder(const std::string& folder, std::string* error) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *error = folder + " is not a folder";
    return -1;
  }
  if (errno != ENOENT) {
    *error = systemError(folder);
    return -1;
  }
  if (makeFolder(folderOf(folder), error) != 0) return -1;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = systemError("cannot make " + folder);
    return -1;
  }
  // mkdir's mode is cut by the umask: under 077 the folder would be 0700 and shut other users out.
  if (chmod(folder.c_str(), 0755) != 0) {
    *error = systemError("cannot set the mode of " + folder);
    return -1;
  }
  return 0;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  // The path needs room for its closing NUL: of Linux's 108 bytes, 107 are left for it.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a live service answers at the socket path.
bool answered(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return live;
}

// Clears the way for a new socket: nothing there, or a socket nobody answers on any more.
int clearStale(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat st {};
  // lstat judges a symbolic link itself, so a link to a socket is refused too.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    *error = systemError(path);
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = path + " exists and is not a socket; it is left as it is";
    return -1;
  }
  // Asked before unlink, which would cut a running service off from new clients.
  if (answered(address)) {
    *error = "another service answers at " + path;
    return -1;
  }
  if (unlink(path.c_str()) != 0) {
    *error = systemError("cannot remove the stale socket " + path);
    return -1;
  }
  return 0;
}

}  // namespace

int openListenSocket(const std::string& path, ListenSocket* out, std::string* error) {
  sockaddr_un address {};
  if (!fillAddress(path, &address)) {
    *error = "the socket path '" + path + "' is empty or too long for a UNIX socket";
    return -1;
  }
  if (makeFolder(folderOf(path), error) != 0 || clearStale(path, address, error) != 0) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = systemError("cannot make a socket");
    return -1;
  }
  // chmod undoes the umask's cut before listen lets the first client connect.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, kBacklog) != 0) {
    *error = systemError("cannot listen at " + path);
    close(fd);
    return -1;
  }
  out->fd = fd;
  out->activated = false;
  out->path = path;
  return 0;
}

int activatedSocket(ListenSocket* out, std::string* error) {
  const int count = sd_listen_fds(1);
  if (count == 0) return 0;
  if (count < 0) {
    *error = std::string("socket activation: ") + std::strerror(-count);
    return -1;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (count != 1 || sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    *error = "socket activation: expected one listening UNIX stream socket, got " +
             std::to_string(count) + " descriptors";
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  out->fd = fd;
  out->activated = true;
  out->path.clear();
  return 1;
}

// systemd still holds an activated socket, so its file stays for the next start.
void removeListenSocket(const ListenSocket& socket) {
  if (!socket.activated && !socket.path.empty()) unlink(socket.path.c_str());
}
