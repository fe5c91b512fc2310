// The back-end plug-ins that the host loads beside the engine.
//
// A plug-in is a library in the engine library's own folder (found through the address of an
// engine entry point) with an init and a fini entry point; the host initialises it after the
// engine and finalises it before the engine. A plug-in that is not installed is simply absent:
// the engine alone answers its realms with "unsupported authentication type". One that is
// installed but does not load or initialise is reported, and the engine goes on without it.
// Libraries stay mapped until the process ends (a TLS library that libldap loads does not like
// to be unloaded). A host that knows which authentication types its realms have may load only
// the plug-ins that serve one of them: a plug-in that no realm needs costs its loading (a few
// milliseconds of libraries and their relocations) and nothing else. Not safe for concurrent use.
#pragma once

#include <set>
#include <string>
#include <vector>

struct PluginStatus {
  std::string name;    // "directory"
  std::string serves;  // what it adds, for people
  std::string path;    // where it was looked for
  bool installed = false;
  bool loaded = false;  // loaded and initialised
  bool skipped = false;  // installed, but not loaded: no realm of its type was configured
  std::string problem;  // why an installed plug-in did not load; empty otherwise
};

class LoadedPlugins {
 public:
  // Loads and initialises every known plug-in installed beside the engine, or, when `types` is
  // given, those that serve one of these authentication types. REQUIRES: the engine is
  // initialised.
  explicit LoadedPlugins(const std::set<int>* types = nullptr);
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
