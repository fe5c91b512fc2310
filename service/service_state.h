// What the connections of the service share: the limits, the counts they are checked against
// (open connections, requests in flight by uid and in all), the live connections (for the
// drain at SIGTERM), and the workers and what requests use (the configuration, the log, the
// metrics, the directory registry's link).
//
// Threads: everything but `workers`, `metrics` and `services` is touched on the I/O thread
// only (the one thread that runs the io_context); requests go to the worker pool with what they
// need and come back to the I/O thread with their reply, so these counts need no lock. The
// metrics are safe for concurrent use (service_metrics.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/weak_ptr.hpp>

#include "service/directory_registry_link.h"
#include "service/idle_memory_trim.h"
#include "service/request_handler.h"
#include "service/service_limits.h"
#include "service/service_metrics.h"

class Connection;

struct ServiceState {
  ServiceState(boost::asio::io_context& io, boost::asio::thread_pool& pool,
               ConfigurationStore& configuration, const RequestLog& requestLog,
               const DirectoryRegistryLink& directory, const ServiceLimits& serviceLimits)
      : ioContext(io), workers(pool), services{configuration, requestLog, metrics, directory},
        limits(serviceLimits), memoryTrim(io, pool) {}

  boost::asio::io_context& ioContext;
  boost::asio::thread_pool& workers;
  ServiceMetrics metrics;
  const RequestServices services;
  const ServiceLimits limits;
  IdleMemoryTrim memoryTrim;

  size_t connections = 0;
  size_t inFlight = 0;
  std::map<uid_t, size_t> inFlightByUid;
  // Open connections, for the drain; the pointer is only the key, the weak pointer the link.
  std::map<const Connection*, boost::weak_ptr<Connection>> live;
  bool draining = false;
  // Called on the I/O thread once draining and no request is in flight any more.
  std::function<void()> drained;
};
