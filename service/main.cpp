// qorauthd: the agent service. It loads the engine and its plug-ins once, keeps the agent
// configuration in memory and serves local clients on a UNIX socket until SIGTERM.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "framework/agent/configuration.h"
#include "host/config_setup.h"
#include "host/audit_events.h"
#include "host/audit_log.h"
#include "host/engine_session.h"
#include "service/cache/directory_cache.h"
#include "service/configuration_store.h"
#include "service/plugin_directory_link.h"
#include "service/listen_socket.h"
#include "service/login_throttle.h"
#include "service/request_log.h"
#include "service/server.h"
#include "service/service_options.h"
#include "service/state_folder.h"
#include "service/system_account_sources.h"

namespace {

int failStart(const std::string& text) {
  std::cerr << "qorauthd: " << text << std::endl;
  return 1;
}

// The socket systemd handed over, else the one at the path.
int listen(const ServiceOptions& options, ListenSocket* socket) {
  std::string error;
  const int activated = activatedSocket(socket, &error);
  if (activated < 0) return failStart(error);
  if (activated == 1) return 0;
  const std::string path = options.socketPath.empty() ? kDefaultSocketPath : options.socketPath;
  if (openListenSocket(path, socket, &error) != 0) return failStart(error);
  return 0;
}

// Every message of a request takes its first 64 KiB chunk aligned to its size, which glibc
// serves past its mmap threshold; an aligned mapping never raises the threshold as a freed
// mapping otherwise does, so each request mapped and unmapped twice, and each unmap stopped
// every core that ran a thread of ours to flush its TLB (a third of the time of a request with
// sixteen clients at once). Chunks stay in the workers' arenas now.
void keepChunksInTheArenas() { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); }

}  // namespace

int main(int argc, char** argv) {
  keepChunksInTheArenas();
  ServiceOptions options;
  const int status = parseServiceOptions(argc, argv, &options);
  if (status >= 0) return status;
  // A client that goes away while its answer is written must not end the service.
  signal(SIGPIPE, SIG_IGN);
  // The signals the loop answers are taken from every thread, so that no worker gets them.
  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  // The configuration is made on the first run, as qorauth makes it.
  std::string error;
  HostConfiguration unused;
  const std::string given = configurationPath(options.configPath);
  if (setUpConfiguration(given, &unused, &error) != 0) {
    return failStart("configuration " + given + ": " + error);
  }
  const std::unique_ptr<StateFolder> state = StateFolder::open(options.statePath, &error);
  if (!state) return failStart(error);
  // Without its cache the service still serves directory realms, only slower and not offline.
  std::unique_ptr<DirectoryCache> cache = DirectoryCache::open(
      *state, options.cache, std::make_unique<SystemCacheClock>(serviceCacheClock()), &error);
  if (!cache) std::cerr << "qorauthd: the directory cache is off: " << error << std::endl;
  ConfigurationStore store(getConfigurationFile());
  if (store.reload(&error) != 0) return failStart("configuration " + store.path() + ": " + error);

  EngineSession engine;
  if (!engine.started()) return failStart("the engine did not start");
  ListenSocket socket;
  if (listen(options, &socket) != 0) return 1;
  const RequestLog log(runByServiceManager());
  const std::unique_ptr<AuditLog> audit =
      AuditLog::open("qorauthd", runByServiceManager(), options.auditFile, &error);
  if (!audit) return failStart(error);
  for (const AuditEvent& grant : grantEvents(*store.current()->rightsView)) audit->write(grant);
  LoginThrottle throttle(options.throttle, serviceClockMs, state.get());
  if (throttle.load(&error) != 0) std::cerr << "qorauthd: " << error << std::endl;
  const LoginGuard guard{*audit, throttle};
  SystemAccountSources accounts(options.systemAccounts);
  // The directory plug-in's registry of connections, for /metrics and the background probe.
  PluginDirectoryLink directory(engine.plugins());
  {
    const size_t workers = workerCount(options.limits.maxWorkers);
    Server server(socket, store, log, directory, *state, cache.get(), options.limits, workers,
                  ioThreadCount(workers), &guard, &accounts);
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    const int clean = server.run();
    removeListenSocket(socket);
    if (throttle.save(&error) != 0) std::cerr << "qorauthd: " << error << std::endl;
    if (clean != 0) {
      // Requests past the drain time are abandoned, not waited for: the stop is bounded.
      std::cerr << std::flush;
      std::_Exit(0);
    }
  }
  return 0;
}
