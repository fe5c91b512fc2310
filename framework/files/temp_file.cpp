// Temporary names are drawn from the cryptographic source and the file is created exclusively
// (O_EXCL, no symlink followed), so no other process can guess the name ahead of us or make us
// write through a link it planted.
#include "framework/files/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "framework/base/error.h"
#include "framework/base/result_codes.h"

namespace {

constexpr size_t kSuffixLength = 12;
constexpr int kAttempts = 100;
constexpr char kTmpInfix[] = ".tmp.";
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string randomSuffix() {
  std::string out;
  for (size_t i = 0; i < kSuffixLength; ++i) {
    out.push_back(kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)]);
  }
  return out;
}

}  // namespace

int TemporaryFile::generateTmpName(std::string* out, const std::string& path) {
  int fd = -1;
  const int rc = create(path, out, &fd);
  if (fd >= 0) ::close(fd);
  return rc;
}

int TemporaryFile::create(const std::string& path, std::string* out, int* fd) {
  if (out == nullptr || fd == nullptr || path.empty() || path.find('\0') != std::string::npos) {
    return invalidArgument();
  }
  *fd = -1;
  if (sodium_init() < 0) {
    setErrorMessage("Couldn't initialise the random source");
    return qor_result::kFailed;
  }
  int lastErrno = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = path + kTmpInfix + randomSuffix();
    const int made =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made >= 0) {
      // The umask may have taken the owner's bits away: the mode is ours to say.
      if (::fchmod(made, 0600) != 0) {
        lastErrno = errno;
        ::close(made);
        ::unlink(name.c_str());
        break;
      }
      *out = name;
      *fd = made;
      return qor_result::kOk;
    }
    lastErrno = errno;
    if (lastErrno != EEXIST) break;
  }
  setErrorMessage("Couldn't create a temporary file for %s: %s", path.c_str(),
                  std::strerror(lastErrno));
  return qor_result::kFailed;
}

bool TemporaryFile::isTmpNameOf(const std::string& name, const std::string& targetName) {
  const std::string prefix = targetName + kTmpInfix;
  if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (std::strchr(kAlphabet, name[i]) == nullptr) return false;
  }
  return true;
}
