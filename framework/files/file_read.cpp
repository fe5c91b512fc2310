/*
 * Reads a whole file into a string over a single descriptor: the type check, the size check and
 * the reading all use what the one open returned, so a name swapped afterwards changes nothing.
 * The caller's outputs are written after the last check has passed, so a refused or broken read
 * leaves them as they were.
 */
#include "framework/files/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/files/descriptor.h"
#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads to the end, one byte past the cap at most: the size that fstat gave may have grown.
int readAll(int fd, const std::string& path, size_t maxSize, std::string* out) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte was read gives EINTR; nothing was consumed, so the
    // read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      setErrorMessage("Couldn't read %s: %s", path.c_str(), std::strerror(errno));
      return qor_result::kFailed;
    }
    if (n == 0) break;
    // Tested before the append, so the text never outgrows the cap: with maxSize 100000 and 65536
    // bytes held, a read of 34464 still fits and one of 34465 fails.
    if (text.size() + static_cast<size_t>(n) > maxSize) {
      setErrorMessage("%s is larger than %zu bytes", path.c_str(), maxSize);
      return qor_result::kFailed;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  *out = std::move(text);
  return qor_result::kOk;
}

}  // namespace

int QORReadRegularFile(const std::string& path, size_t maxSize, std::string* out,
                       struct stat* info) {
  if (out == nullptr || path.empty()) return invalidArgument();
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It means nothing for a regular file.
  QORDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // A missing folder in the path gives ENOENT as well and gets the same answer; no error message
    // is set.
    if (errno == ENOENT) return QOR_READ_MISSING;
    if (errno == ELOOP) {
      setErrorMessage("%s is a symbolic link, which is not followed", path.c_str());
    } else {
      setErrorMessage("Couldn't open %s: %s", path.c_str(), std::strerror(errno));
    }
    return qor_result::kFailed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    setErrorMessage("Couldn't read %s: %s", path.c_str(), std::strerror(errno));
    return qor_result::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    setErrorMessage("%s is %s; only a regular file is read", path.c_str(), kindOf(st.st_mode));
    return qor_result::kFailed;
  }
  // A file of exactly maxSize bytes passes; a larger one is refused before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    setErrorMessage("%s is larger than %zu bytes", path.c_str(), maxSize);
    return qor_result::kFailed;
  }
  if (readAll(fd.get(), path, maxSize, out) != 0) return qor_result::kFailed;
  if (info != nullptr) *info = st;
  return qor_result::kOk;
}
