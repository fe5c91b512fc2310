// One request of a client, from its HTTP parts to its reply, on a worker thread: the route
// gives the command's words, the command line's parser reads them, the client is the account
// the kernel named (SO_PEERCRED) with the rights that the configuration grants it, and one
// QORAuthMLocal runs the request, pinned to one configuration snapshot from start to end. The
// reply body is the object that `qorauth --json` prints for the same request (or, when the
// client asks for it, the outcome itself: host/outcome_wire.h).
//
// Nothing the client sends changes who it is: the identity comes only from the peer's
// credentials, never from a header, a field or an environment variable (the test hook
// QORAUTH_CLIENT_UID belongs to qorauth in-process alone).
//
// Each answered request is counted in the service's metrics (by command, result and time) as it
// is logged. /metrics shows every local client the same page: it names commands and counts
// requests and connections, and names no principal, no client and nothing of the
// configuration.
//
// Threads: handleRequest may run on several threads at once; each call uses its own request
// object and the calling thread's client context, and shares only what RequestServices names
// and the engine's registry (all safe for concurrent use).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/command_line.h"
#include "service/configuration_store.h"
#include "service/directory_registry_link.h"
#include "service/cache/directory_cache.h"
#include "service/login_guard.h"
#include "service/request_log.h"
#include "service/response_stream.h"
#include "service/service_metrics.h"
#include "service/state_folder.h"
#include "service/wiping_allocator.h"

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// What the I/O thread read of a request that it then handed to a worker: the command's name
// as the log gives it and its words read into options (which depend on the request alone, not
// on the configuration). The worker goes on from there instead of reading the request again.
struct ReadCommand {
  std::string command;
  Options options;
};

struct ServiceRequest {
  PeerCredentials peer;
  std::string method;
  std::string target;
  std::string contentType;
  bool wantsOutcome = false;  // Accept names the outcome form (qorauth as client)
  // Where a listing's reply body may go while the listing runs (HTTP/1.1 connections only);
  // not owned, it outlives the call.
  ResponseStream* stream = nullptr;
  WipingString body;          // wiped by handleRequest
  // Set by handleRequestInline when it hands the request over; handleRequest then reads
  // neither the target nor the body again. Only a request without a body gets one.
  std::optional<ReadCommand> read;
};

struct ServiceReply {
  // Not written before this time (a failed login's floor, a failing client's delay): the
  // connection waits on its own timer, no worker does.
  std::chrono::steady_clock::time_point notBefore{};
  int status = 200;
  // The body's head went out already through the request's stream: `body` is its last part.
  bool streamed = false;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool toWorker = false;  // inside handleRequestInline only: the request is a worker's
};

class SystemAccountSources;

// What every request of the service shares.
struct RequestServices {
  ConfigurationStore& store;
  const RequestLog& log;
  ServiceMetrics& metrics;
  const DirectoryRegistryLink& directory;
  const StateFolder& state;
  DirectoryCache* cache = nullptr;  // null: directory realms go without a cache
  // Logins' throttle and the audit trail; null: neither (tests of other parts).
  const LoginGuard* guard = nullptr;
  // Whether the system realm's accounts are local files; null: no request is answered on an
  // I/O thread (handleRequestInline hands every one to a worker).
  const SystemAccountSources* accounts = nullptr;
};

ServiceReply handleRequest(ServiceRequest& request, const RequestServices& services);
// The same, on the I/O thread that read the request, for a request whose answer cannot block
// (inline_requests.h): the reply, logged and counted as handleRequest does it; or none, with
// nothing run, logged or counted and the request as it came, when it is a worker's. Never
// streams (`request.stream` is not used).
std::optional<ServiceReply> handleRequestInline(ServiceRequest& request,
                                                const RequestServices& services);

// A reply that refuses before any request ran: the JSON failure object with `message`.
ServiceReply refusal(int status, const std::string& message);
