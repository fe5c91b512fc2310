#include "host/engine_session.h"

#include "plugin/module_entry.h"

EngineSession::EngineSession(const std::set<int>* pluginTypes) {
  started_ = initQORAuthEngineLocal() == 0;
  plugins_ = std::make_unique<LoadedPlugins>(pluginTypes);
}

// Plug-ins go first; a failed initialisation of the engine still counts, so it is matched too.
EngineSession::~EngineSession() {
  plugins_.reset();
  finiQORAuthEngineLocal();
}

std::vector<std::string> loadedPlugins() {
  std::vector<std::string> names = {"libQORAuthEngineLocal.so"};
  for (const std::string& library : installedPluginLibraries()) names.push_back(library);
  return names;
}
