// The in-process module of qorauth (libqorauth-local.so, beside the qorauth binary): the
// engine's part of the host (host/in_process.h), loaded only when a request runs in this
// process, so that qorauth as the agent service's client maps neither the engine nor any of
// its plug-ins.
//
// Threads: the main thread; the module stays loaded until the process ends.
#pragma once

#include <string>

#include "host/command_line.h"

class LocalModule {
 public:
  // Loads the module from the folder of the running program. Check loaded().
  LocalModule();
  LocalModule(const LocalModule&) = delete;
  LocalModule& operator=(const LocalModule&) = delete;

  bool loaded() const { return run_ != nullptr; }
  // Why the module did not load, for the error line.
  const std::string& problem() const { return problem_; }

  // REQUIRE: loaded(). The exit status.
  int run(const Options& options) const { return run_(&options); }
  int listPlugins(const Options& options) const { return list_(&options); }
  std::string versionText() const;

 private:
  using Entry = int (*)(const Options*);
  using VersionEntry = void (*)(std::string*);
  Entry run_ = nullptr;
  Entry list_ = nullptr;
  VersionEntry version_ = nullptr;
  std::string problem_;
};
