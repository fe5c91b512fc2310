// qorauth as the agent service's client: it connects to the service's socket, sends the
// request of its command line (host/api_request.h) asking for the outcome form
// (host/outcome_wire.h), and hands back the outcome, which qorauth prints as it prints one of
// its own. Every step has a time bound: connecting 5 s, the whole request 300 s (a listing of
// a large directory takes its time; a hung service must not hang qorauth).
//
// Threads: one request at a time, on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/api_request.h"
#include "host/request_outcome.h"

// The socket of the agent service: $QOR_AGENT_SOCKET, else /run/qor-agent/auth.sock.
std::string agentSocketPath();

class ServiceClient {
 public:
  ServiceClient();
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // Whether a service answers at `path`: kNo when there is no socket, or nobody accepts on it
  // within the connect's time; kBadPath, with *error, when `path` cannot name a UNIX socket.
  enum class Reached { kYes, kNo, kBadPath };
  Reached connect(const std::string& path, std::string* error);

  // Sends the request and reads the outcome. 0 and *out; -1 with *error (no answer in time, an
  // answer that is not an outcome). A listing that the service streams hands each batch to
  // `batch` as it arrives (a non-zero answer stops the reading with -1) and its outcome, which
  // holds the principals of no batch, in *out.
  int send(const ApiRequest& request, RequestOutcome* out, std::string* error,
           const std::function<int(const QORMessage&)>& batch);

 private:
  struct Session;
  std::unique_ptr<Session> session_;
};
