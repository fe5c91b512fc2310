// Runs the directory registry's probe (directory_registry_link.h) at the interval the link
// asks for: on a worker, since a probe may wait on a network, and never two at once, so that
// a probe that outlasts its interval is not stacked behind by the next ones. A link that asks
// for no probe arms no timer: an idle service without directory realms never wakes.
//
// Threads: start() and stop() on the I/O thread; the probe runs on the workers.
#pragma once

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/directory_registry_link.h"

class DirectoryProbeTimer {
 public:
  DirectoryProbeTimer(boost::asio::io_context& io, boost::asio::thread_pool& workers,
                      DirectoryRegistryLink& link);
  DirectoryProbeTimer(const DirectoryProbeTimer&) = delete;
  DirectoryProbeTimer& operator=(const DirectoryProbeTimer&) = delete;

  void start();
  void stop();

 private:
  void arm();
  void onTime();

  boost::asio::steady_timer timer_;
  boost::asio::thread_pool& workers_;
  DirectoryRegistryLink& link_;
  std::atomic<bool> probing_{false};
  bool stopped_ = false;
};
