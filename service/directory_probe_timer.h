// Runs the directory registry's probe (directory_registry_link.h) at the interval the link
// asks for, on a thread of its own: the probe blocks while it asks a server (up to the
// directory timeouts), and the registry wants it on a thread that serves no request, so that
// no worker is held. Never two at once, so that a probe that outlasts its interval is not
// stacked behind by the next ones. A link that asks for no probe gets no thread and no timer:
// an idle service without directory realms never wakes.
//
// Threads: start() and stop() on the main I/O thread; the probe runs on the timer's own thread.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/directory_registry_link.h"

class DirectoryProbeTimer {
 public:
  DirectoryProbeTimer(boost::asio::io_context& io, DirectoryRegistryLink& link);
  DirectoryProbeTimer(const DirectoryProbeTimer&) = delete;
  DirectoryProbeTimer& operator=(const DirectoryProbeTimer&) = delete;
  // Waits for a probe that is running (bounded by the directory timeouts).
  ~DirectoryProbeTimer();

  void start();
  void stop();

 private:
  void arm();
  void onTime();

  boost::asio::steady_timer timer_;
  DirectoryRegistryLink& link_;
  std::unique_ptr<boost::asio::thread_pool> thread_;  // made by start() when a probe is asked
  std::atomic<bool> probing_{false};
  bool stopped_ = false;
};
