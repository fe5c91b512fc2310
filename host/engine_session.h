// The engine's lifetime in the host: initialised when the session starts, with the back-end
// plug-ins installed beside it (host/plugin_loader.h), and finalised when it ends, on every path.
// Request objects must be gone before the session ends.
//
// Threads: one session per process, on the main thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/plugin_loader.h"

class EngineSession {
 public:
  // `pluginTypes`, when given, limits the plug-ins started to those serving these
  // authentication types (LoadedPlugins).
  explicit EngineSession(const std::set<int>* pluginTypes = nullptr);
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Whether initialisation succeeded.
  bool started() const { return started_; }
  const LoadedPlugins& plugins() const { return *plugins_; }

 private:
  bool started_ = false;
  std::unique_ptr<LoadedPlugins> plugins_;
};

// The engine and the plug-ins installed beside it, by library name, in the order the host
// starts them: the one place that --version and anything else that reports them reads.
std::vector<std::string> loadedPlugins();
