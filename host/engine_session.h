// The engine's lifetime in the host: initialised when the session starts, finalised when it
// ends, on every path. Request objects must be gone before the session ends.
//
// Threads: one session per process, on the main thread.
#pragma once

#include <string>
#include <vector>

class EngineSession {
 public:
  EngineSession();
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Whether initialisation succeeded.
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

// The plug-ins that the host loads, by library name, in the order it starts them: the one
// place that --version and anything else that reports them reads.
std::vector<std::string> loadedPlugins();
