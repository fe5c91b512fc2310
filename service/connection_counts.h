// The counts that the service's limits are checked against, and the live connections that a
// drain closes: open connections, requests in flight in all and by uid, and whether the service
// is draining. Connections of every I/O thread share them.
//
// Threads: safe for concurrent use. One mutex guards the counts and the table, held only to
// change or read them (never across a call out); `draining` is also an atomic, so that the hot
// paths may read it without the lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "service/service_limits.h"

class Connection;

class ConnectionCounts {
 public:
  explicit ConnectionCounts(const ServiceLimits& limits) : limits_(limits) {}
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // A new connection: in the table, and admitted unless the service has its fill (false).
  bool admit(const Connection* key, boost::weak_ptr<Connection> connection);
  // The connection has closed; `admitted` as admit() answered.
  void remove(const Connection* key, bool admitted);
  // A whole request of `uid`: in flight, unless that uid has its fill (false).
  bool startRequest(uid_t uid);
  // Its reply is in hand.
  void endRequest(uid_t uid);

  // From now on draining; the connections open now.
  std::vector<boost::weak_ptr<Connection>> beginDrain();
  bool draining() const { return draining_; }
  // Draining, and no request in flight any more.
  bool drained() const;
  size_t inFlight() const;
  size_t connections() const;

 private:
  const ServiceLimits& limits_;
  mutable std::mutex mutex_;
  size_t connections_ = 0;                 // under mutex_, as the rest
  size_t inFlight_ = 0;
  std::map<uid_t, size_t> inFlightByUid_;
  // The pointer is only the key, the weak pointer the link.
  std::map<const Connection*, boost::weak_ptr<Connection>> live_;
  std::atomic<bool> draining_{false};
};
