#include "host/local_program.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char kProgramName[] = "qorauth-local";

// The folder of the running program, from the kernel's link to it, whatever the current folder
// or PATH.
std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  const std::string text(path, static_cast<size_t>(n));
  const size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

}  // namespace

std::string localProgramPath() {
  const std::string folder = programFolder();
  if (folder.empty()) return std::string();
  // An installed qorauth finds it in the plug-in folder that the install put it in, never in
  // the shared program folder.
  const std::string home = folder == QOR_INSTALL_BIN_FOLDER ? QOR_INSTALL_PLUGIN_FOLDER : folder;
  return home + "/" + kProgramName;
}

void runLocalProgram(char** argv, std::string* problem) {
  const std::string path = localProgramPath();
  if (path.empty()) {
    *problem = "the folder of the qorauth program cannot be told";
    return;
  }
  execv(path.c_str(), argv);
  const int error = errno;
  *problem = "cannot run " + path + ": " + strerror(error);
}
