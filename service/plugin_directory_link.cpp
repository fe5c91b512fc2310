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
    down_ = reinterpret_cast<DownEntry>(dlsym(library, "downQORAuthDirectory"));
    if (!wired()) {
      probe_ = nullptr;
      count_ = nullptr;
      down_ = nullptr;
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
  if (!wired()) return std::chrono::milliseconds(0);
  return counts().directories > 0 ? kProbeIntervalWithDirectories : kProbeInterval;
}

void PluginDirectoryLink::probe() {
  if (wired()) probe_();
}

// Only while the probe runs: it alone finds a server back when requests no longer ask.
bool PluginDirectoryLink::everyServerDown(const std::string& directory,
                                          int directoryNumber) const {
  return wired() && down_ != nullptr && down_(directory.c_str(), directoryNumber) == 1;
}
