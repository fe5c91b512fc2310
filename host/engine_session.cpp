#include "host/engine_session.h"

#include "plugin/module_entry.h"

EngineSession::EngineSession() { started_ = initQORAuthEngineLocal() == 0; }

// A failed initialisation still counts, so it is matched as well.
EngineSession::~EngineSession() { finiQORAuthEngineLocal(); }

std::vector<std::string> loadedPlugins() { return {"libQORAuthEngineLocal.so"}; }
