// The link to the directory plug-in's registry of connections (directory_registry_link.h):
// the plug-in's exported probe and counts (directory/module_entry.h), found with dlsym in the
// plug-in that the engine session loaded. Where the plug-in is not installed or did not load,
// it is the unwired link: no counts, no probe.
//
// Threads: as its base: the plug-in's entry points are safe beside requests on any thread.
#pragma once

#include <chrono>

#include "directory/module_entry.h"
#include "host/plugin_loader.h"
#include "service/directory_registry_link.h"

class PluginDirectoryLink : public DirectoryRegistryLink {
 public:
  // How often the servers marked down are tried again in the background.
  static constexpr std::chrono::milliseconds kProbeInterval{5000};

  explicit PluginDirectoryLink(const LoadedPlugins& plugins);

  bool wired() const { return count_ != nullptr && probe_ != nullptr; }
  DirectoryCounts counts() const override;
  std::chrono::milliseconds probeInterval() const override;
  void probe() override;

 private:
  using ProbeEntry = int (*)();
  using CountEntry = int (*)(QORDirectoryCounts*);

  ProbeEntry probe_ = nullptr;
  CountEntry count_ = nullptr;
};
