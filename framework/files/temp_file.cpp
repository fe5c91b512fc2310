// Temporary names are drawn from the cryptographic source and the file is created exclusively
// (O_EXCL, no symlink followed), so no other process can guess the name ahead of us or make us
// write through a link it planted.
#include "framework/files/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

constexpr int kSuffixLength = 12;
constexpr int kAttempts = 100;

std::string randomSuffix() {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < kSuffixLength; ++i) {
    out.push_back(alphabet[randombytes_uniform(sizeof(alphabet) - 1)]);
  }
  return out;
}

}  // namespace

int TemporaryFile::generateTmpName(std::string* out, const std::string& path) {
  if (out == nullptr || path.empty() || path.find('\0') != std::string::npos) {
    return invalidArgument();
  }
  if (sodium_init() < 0) {
    setErrorMessage("Couldn't initialise the random source");
    return qor_result::kFailed;
  }
  int lastErrno = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = path + ".tmp." + randomSuffix();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      *out = name;
      return qor_result::kOk;
    }
    lastErrno = errno;
    if (lastErrno != EEXIST) break;
  }
  setErrorMessage("Couldn't create a temporary file for %s: %s", path.c_str(),
                  std::strerror(lastErrno));
  return qor_result::kFailed;
}
