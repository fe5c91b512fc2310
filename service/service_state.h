// What the connections of the service share: the limits, the counts they are checked against
// (open connections, requests in flight by uid and in all), the live connections (for the
// drain at SIGTERM), and the workers, the configuration and the log that requests use.
//
// Threads: everything but `workers`, `store` and `log` is touched on the I/O thread only (the
// one thread that runs the io_context); requests go to the worker pool with what they need and
// come back to the I/O thread with their reply, so these counts need no lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/weak_ptr.hpp>

#include "service/configuration_store.h"
#include "service/request_log.h"
#include "service/service_limits.h"

class Connection;

struct ServiceState {
  ServiceState(boost::asio::io_context& io, boost::asio::thread_pool& pool,
               ConfigurationStore& configuration, const RequestLog& requestLog,
               const ServiceLimits& serviceLimits)
      : ioContext(io), workers(pool), store(configuration), log(requestLog),
        limits(serviceLimits) {}

  boost::asio::io_context& ioContext;
  boost::asio::thread_pool& workers;
  ConfigurationStore& store;
  const RequestLog& log;
  const ServiceLimits limits;

  size_t connections = 0;
  size_t inFlight = 0;
  std::map<uid_t, size_t> inFlightByUid;
  // Open connections, for the drain; the pointer is only the key, the weak pointer the link.
  std::map<const Connection*, boost::weak_ptr<Connection>> live;
  bool draining = false;
  // Called on the I/O thread once draining and no request is in flight any more.
  std::function<void()> drained;
};
