#include "service/plugin_directory_link.h"

#include <dlfcn.h>

namespace {

const char kPluginName[] = "directory";

}  // namespace

// The plug-in is already loaded (and stays so until the process ends): RTLD_NOLOAD only finds
// it, and never maps a library that the session did not start.
PluginDirectoryLink::PluginDirectoryLink(const LoadedPlugins& plugins) {
  for (const PluginStatus& plugin : plugins.status()) {
    if (plugin.name != kPluginName || !plugin.loaded) continue;
    void* const library = dlopen(plugin.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return;
    probe_ = reinterpret_cast<ProbeEntry>(dlsym(library, "probeQORAuthDirectory"));
    count_ = reinterpret_cast<CountEntry>(dlsym(library, "countQORAuthDirectory"));
    if (!wired()) {
      probe_ = nullptr;
      count_ = nullptr;
    }
    return;
  }
}

DirectoryCounts PluginDirectoryLink::counts() const {
  DirectoryCounts out;
  if (!wired()) return out;
  QORDirectoryCounts counted {};
  counted.size = sizeof counted;
  if (count_(&counted) != 0) return out;
  out.known = true;
  out.directories = counted.directories;
  out.serviceIdle = counted.serviceIdle;
  out.serviceInUse = counted.serviceInUse;
  out.bindIdle = counted.bindIdle;
  out.bindInUse = counted.bindInUse;
  out.waiting = counted.waiting;
  out.serversDown = counted.serversDown;
  return out;
}

std::chrono::milliseconds PluginDirectoryLink::probeInterval() const {
  return wired() ? kProbeInterval : std::chrono::milliseconds(0);
}

void PluginDirectoryLink::probe() {
  if (wired()) probe_();
}
