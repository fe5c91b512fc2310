// What the connections of the service share: the limits, the counts they are checked against
// and the live connections (connection_counts.h), the workers and what requests use (the
// configuration, the log, the metrics, the directory registry's link), the idle trim of
// memory, and what to call once a drain has no request in flight any more.
//
// Threads: connections on every I/O thread use it at once. Everything in it is either fixed
// before the service starts or safe for concurrent use (ConnectionCounts, ServiceMetrics,
// IdleMemoryTrim and what RequestServices names); `drained` is called from any I/O thread.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>

#include "service/connection_counts.h"
#include "service/directory_registry_link.h"
#include "service/idle_memory_trim.h"
#include "service/request_handler.h"
#include "service/service_limits.h"
#include "service/service_metrics.h"
#include "service/worker_pool.h"

struct ServiceState {
  // `io`: the main I/O thread's, where the idle trim keeps its timer.
  ServiceState(boost::asio::io_context& io, WorkerPool& pool,
               ConfigurationStore& configuration, const RequestLog& requestLog,
               const DirectoryRegistryLink& directory, const StateFolder& state,
               DirectoryCache* cache, const ServiceLimits& serviceLimits,
               const LoginGuard* guard = nullptr,
               const SystemAccountSources* accounts = nullptr)
      : workers(pool),
        services{configuration, requestLog, metrics, directory, state, cache, guard, accounts},
        limits(serviceLimits), counts(limits), memoryTrim(io, pool) {}

  WorkerPool& workers;
  ServiceMetrics metrics;
  const RequestServices services;
  const ServiceLimits limits;
  ConnectionCounts counts;
  IdleMemoryTrim memoryTrim;
  // Set before the service starts; called once draining and no request is in flight any more.
  std::function<void()> drained;
};
