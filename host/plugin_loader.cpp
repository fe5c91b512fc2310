/*
 * Finds the known plug-ins in the folder of the engine library, loads those that are wanted and
 * calls their init, then calls the matching fini functions in reverse when the holder is
 * destroyed. One table row drives each plug-in: its file name is looked for on disk, its two
 * function names are looked up in the opened library and its type is matched against the caller's
 * set. Load failures end up as text in the status entry and on standard error.
 */
#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <iostream>

#include "framework/base/result_codes.h"
#include "plugin/module_entry.h"

namespace {

struct KnownPlugin {
  const char* name;
  const char* library;
  // `init` and `fini` are looked up by these exact names with dlsym, and both must be found before
  // either is called.
  const char* init;
  const char* fini;
  const char* serves;
  int type;  // the authentication type whose realms it serves
};

const KnownPlugin kPlugins[] = {
    {"directory", "libQORAuthDirectory.so", "initQORAuthDirectory", "finiQORAuthDirectory",
     "directory realms (authentication type 1, LDAP)", qor_auth_type::kDirectory},
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dlText() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::string engineFolder() {
  // dladdr maps the address of an engine function to the file it was loaded from: "/opt/q/libE.so"
  // gives "/opt/q", and a path without a slash gives ".".
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&initQORAuthEngineLocal), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::string();
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::vector<std::string> installedPluginLibraries() {
  std::vector<std::string> libraries;
  const std::string folder = engineFolder();
  if (folder.empty()) return libraries;
  for (const KnownPlugin& known : kPlugins) {
    if (exists(folder + "/" + known.library)) libraries.push_back(known.library);
  }
  return libraries;
}

namespace {

using EntryPoint = int (*)();

// Loads and initialises one plug-in; its finalisation joins `finis` when it was initialised.
void load(const KnownPlugin& known, PluginStatus* status, std::vector<EntryPoint>* finis) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in a later call. RTLD_NODELETE keeps
  // the code mapped.
  void* handle = dlopen(status->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  EntryPoint init = handle ? reinterpret_cast<EntryPoint>(dlsym(handle, known.init)) : nullptr;
  EntryPoint fini = handle ? reinterpret_cast<EntryPoint>(dlsym(handle, known.fini)) : nullptr;
  if (handle == nullptr || init == nullptr || fini == nullptr) {
    status->problem = dlText();
  } else if (init() != 0) {
    // Counted all the same, so it is matched by its finalisation.
    finis->push_back(fini);
    status->problem = std::string("its initialisation failed (") + known.serves +
                      " are served by another back end already)";
  } else {
    finis->push_back(fini);
    status->loaded = true;
  }
}

}  // namespace

LoadedPlugins::LoadedPlugins(const std::set<int>* types) {
  const std::string folder = engineFolder();
  for (const KnownPlugin& known : kPlugins) {
    PluginStatus status;
    status.name = known.name;
    status.serves = known.serves;
    status.path = folder + "/" + known.library;
    status.installed = !folder.empty() && exists(status.path);
    // A null `types` skips nothing, while an empty set skips every installed plug-in. A skipped
    // one has no problem text, so nothing is printed for it.
    status.skipped = status.installed && types != nullptr && types->count(known.type) == 0;
    if (status.installed && !status.skipped) load(known, &status, &finis_);
    if (!status.problem.empty()) {
      std::cerr << "qorauth: the " << status.name << " plug-in " << status.path
                << " is not used: " << status.problem << std::endl;
    }
    status_.push_back(status);
  }
}

LoadedPlugins::~LoadedPlugins() {
  // Includes plug-ins whose init returned an error, since load() queued their fini too.
  for (auto fini = finis_.rbegin(); fini != finis_.rend(); ++fini) (*fini)();
}
