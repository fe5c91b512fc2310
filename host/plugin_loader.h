// The back-end plug-ins that the host loads beside the engine.
//
// A plug-in is a library in the engine library's own folder (found through the address of an
// engine entry point) with an init and a fini entry point; the host initialises it after the
// engine and finalises it before the engine. A plug-in that is not installed is simply absent:
// the engine alone answers its realms with "unsupported authentication type". One that is
// installed but does not load or initialise is reported, and the engine goes on without it.
// Libraries stay mapped until the process ends (a TLS library that libldap loads does not like
// to be unloaded). Not safe for concurrent use.
#pragma once

#include <string>
#include <vector>

struct PluginStatus {
  std::string name;    // "directory"
  std::string serves;  // what it adds, for people
  std::string path;    // where it was looked for
  bool installed = false;
  bool loaded = false;
  std::string problem;  // why an installed plug-in did not load; empty otherwise
};

class LoadedPlugins {
 public:
  // Loads and initialises every known plug-in installed beside the engine. REQUIRES: the engine
  // is initialised.
  LoadedPlugins();
  // Finalises the loaded plug-ins in reverse order.
  ~LoadedPlugins();
  LoadedPlugins(const LoadedPlugins&) = delete;
  LoadedPlugins& operator=(const LoadedPlugins&) = delete;

  const std::vector<PluginStatus>& status() const { return status_; }

 private:
  using EntryPoint = int (*)();
  std::vector<PluginStatus> status_;
  std::vector<EntryPoint> finis_;
};

// The library names of the known plug-ins installed beside the engine, loaded or not.
std::vector<std::string> installedPluginLibraries();

// The folder of the loaded engine library; empty when it cannot be told.
std::string engineFolder();
