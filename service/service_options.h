// The command line of qorauthd: where it listens, which configuration it serves, where it
// keeps its state, and its limits (service_limits.h), each with its default.
//
// Threads: the main thread, once.
#pragma once

#include <string>

#include "service/cache/cache_settings.h"
#include "service/login_throttle.h"
#include "service/service_limits.h"
#include "service/system_account_sources.h"

struct ServiceOptions {
  std::string socketPath;  // empty: the default path (listen_socket.h)
  std::string configPath;  // empty: the default rules of host/config_setup.h
  std::string statePath;   // empty: the default of state_folder.h
  ServiceLimits limits;
  CacheSettings cache;  // directory realms' defaults; a realm's URL may override them
  ThrottleSettings throttle;
  std::string auditFile;  // empty: the journal or syslog only
  // Where the system realm's accounts come from (system_account_sources.h).
  SystemAccountSources::Setting systemAccounts = SystemAccountSources::Setting::kAuto;
};

// -1 when the service should start with *out; else the exit status to end with at once (0
// after --help, 2 after a usage error, explained on standard error).
int parseServiceOptions(int argc, char** argv, ServiceOptions* out);
