#include "host/engine_session.h"

#include "engine/module_entry.h"

EngineSession::EngineSession() {
  started_ = initQORAuthEngineLocal() == 0;
  plugins_ = std::make_unique<LoadedPlugins>();
}

// Plug-ins go first; a failed initialisation of the engine still counts, so it is matched too.
EngineSession::~EngineSession() {
  plugins_.reset();
  finiQORAuthEngineLocal();
}
