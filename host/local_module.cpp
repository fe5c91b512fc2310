#include "host/local_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace {

const char kModuleName[] = "libqorauth-local.so";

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

// A build keeps the module beside the program; an installed qorauth finds it in the plug-in
// folder that the install put it in, never in the shared program folder.
std::string moduleFolder() {
  const std::string folder = programFolder();
  return folder == QOR_INSTALL_BIN_FOLDER ? std::string(QOR_INSTALL_PLUGIN_FOLDER) : folder;
}

}  // namespace

LocalModule::LocalModule() {
  const std::string folder = moduleFolder();
  if (folder.empty()) {
    problem_ = "the folder of the qorauth program cannot be told";
    return;
  }
  const std::string path = folder + "/" + kModuleName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    problem_ = "cannot load " + path + ": " + (text != nullptr ? text : "unknown error");
    return;
  }
  // The module stays until the process ends: the engine's libraries do not like to be unloaded.
  auto run = reinterpret_cast<Entry>(dlsym(handle, "qorauthRunInProcess"));
  auto list = reinterpret_cast<Entry>(dlsym(handle, "qorauthListPlugins"));
  auto version = reinterpret_cast<VersionEntry>(dlsym(handle, "qorauthVersionText"));
  if (run == nullptr || list == nullptr || version == nullptr) {
    problem_ = path + " lacks the entry points of qorauth's in-process module";
    return;
  }
  run_ = run;
  list_ = list;
  version_ = version;
}

std::string LocalModule::versionText() const {
  std::string text;
  if (version_ != nullptr) version_(&text);
  return text;
}
