// The agent service's loop: it accepts connections on the listening socket, runs them on the
// I/O thread, runs requests on a fixed pool of workers, and answers signals: SIGHUP reloads the
// configuration; SIGTERM (and SIGINT) stop accepting, close idle connections, let the requests
// in flight finish within the drain timeout, and end the loop. A change of the configuration
// file made by anyone else is put in service as SIGHUP would (configuration_watch.h); the
// directory registry's probe runs from a timer (directory_probe_timer.h). sd_notify tells
// systemd READY once it listens and STOPPING when it drains.
//
// Threads: run() is the I/O thread (the caller's); the workers are the pool's.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/configuration_watch.h"
#include "service/directory_probe_timer.h"
#include "service/listen_socket.h"
#include "service/service_state.h"

class Server {
 public:
  Server(const ListenSocket& socket, ConfigurationStore& store, const RequestLog& log,
         DirectoryRegistryLink& directory, const ServiceLimits& limits, size_t workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGTERM; answers the exit status: 0 after a drain within its time, 1 when
  // requests were still running at its end (the process must then end without waiting).
  int run();

 private:
  void accept();
  void onSignal(int number);
  void drain();
  void finish(bool clean);

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drainTimer_;
  boost::asio::steady_timer acceptPause_;
  ServiceState state_;
  ConfigurationWatch watch_;
  DirectoryProbeTimer probe_;
  bool clean_ = true;
};

// How many workers a pool of at most `cap` gets on this machine: one per core.
size_t workerCount(size_t cap);
