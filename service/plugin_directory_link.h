// The link to the directory plug-in's registry of connections (directory_registry_link.h):
// the plug-in's exported probe, counts and down marks per realm (directory/module_entry.h),
// found with dlsym in the plug-in that the engine session loaded. Where the plug-in is not
// installed or did not load, it is the unwired link: no counts, no probe, never down.
//
// Threads: as its base: the plug-in's entry points are safe beside requests on any thread.
#pragma once

#include <chrono>

#include "directory/module_entry.h"
#include "host/plugin_loader.h"
#include "service/directory_registry_link.h"

class PluginDirectoryLink : public DirectoryRegistryLink {
 public:
  // How often the registry's housekeeping runs in the background while it holds no
  // directory, and while it holds one: then it is the probe that finds a server back for a
  // realm whose servers are all marked, which the service answers offline without asking them
  // (a probe with nothing due costs microseconds; a trial blocks the probe's thread alone).
  static constexpr std::chrono::milliseconds kProbeInterval{5000};
  static constexpr std::chrono::milliseconds kProbeIntervalWithDirectories{1000};

  explicit PluginDirectoryLink(const LoadedPlugins& plugins);

  bool wired() const { return count_ != nullptr && probe_ != nullptr; }
  DirectoryCounts counts() const override;
  std::chrono::milliseconds probeInterval() const override;
  void probe() override;
  bool everyServerDown(const std::string& directory, int directoryNumber) const override;

 private:
  using ProbeEntry = int (*)();
  using CountEntry = int (*)(QORDirectoryCounts*);
  using DownEntry = int (*)(const char*, int);

  ProbeEntry probe_ = nullptr;
  CountEntry count_ = nullptr;
  DownEntry down_ = nullptr;  // null for a plug-in without it: the directory is always asked
};
