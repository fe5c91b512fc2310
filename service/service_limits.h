// The limits of the agent service, each with its default and the option of qorauthd that
// changes it (README "The agent service"). Past a limit the answer is immediate (503 with
// Retry-After, 413, or the connection closed), never a queue that grows without bound: a
// connection holds at most one request in flight, so the work waiting for a worker is bounded
// by the connections.
//
// Threads: a plain record, fixed before the service starts.
#pragma once

#include <chrono>
#include <cstddef>

struct ServiceLimits {
  size_t maxConnections = 1024;            // --max-connections
  size_t maxInFlightPerUid = 64;           // --max-requests-per-uid
  std::chrono::milliseconds receiveTimeout{10000};   // --receive-timeout SECONDS: header and body
  std::chrono::milliseconds keepAliveTimeout{30000};  // --keep-alive SECONDS: idle between requests
  size_t maxBodyBytes = 64 * 1024;         // --max-body BYTES (413 past it)
  size_t maxHeaderBytes = 16 * 1024;       // fixed: a request line and headers past it get 431
  size_t maxWorkers = 64;                  // --max-workers: the pool is min(cores, this)
  std::chrono::milliseconds drainTimeout{10000};  // --drain-timeout SECONDS after SIGTERM
  bool watchConfiguration = true;          // --no-watch: reload on SIGHUP only
};
