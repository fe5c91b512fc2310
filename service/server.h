// The agent service's loop: it accepts connections on the listening socket, runs them on a few
// I/O threads (each connection on one of them), runs requests on a fixed pool of workers, and
// answers signals: SIGHUP reloads the configuration; SIGTERM (and SIGINT) stop accepting,
// close idle connections, let the requests in flight finish within the drain timeout, and end
// the loop. A change of the configuration file made by anyone else is put in service as SIGHUP
// would (configuration_watch.h); the directory registry's probe runs from a timer
// (directory_probe_timer.h). SIGHUP also reads again where the system realm's accounts come
// from (system_account_sources.h). sd_notify tells systemd READY once it listens and STOPPING when it
// drains.
//
// Several I/O threads, since one spent as much time on the sockets, the HTTP and the timers of
// a request as a worker on the request itself, and was the bound of the service's throughput.
//
// A connection that comes to an idle service stays on the main I/O thread, which accepted it: a
// static client's one request then wakes no other thread (its hand-over to another I/O thread
// was most of what the service added to a whole `qorauth` process). Under load connections go
// to each I/O thread in turn, as the throughput needs.
//
// Threads: run() is the main I/O thread (the caller's): the acceptor, the signals, the watch
// and the timers are there, with its share of the connections; the other I/O threads each run
// an io_context of their own; the workers are the pool's.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/configuration_watch.h"
#include "service/directory_probe_timer.h"
#include "service/listen_socket.h"
#include "service/service_state.h"
#include "service/system_account_sources.h"
#include "service/worker_pool.h"

class Server {
 public:
  // `ioThreads`: the I/O threads in all, the caller's among them (at least one).
  Server(const ListenSocket& socket, ConfigurationStore& store, const RequestLog& log,
         DirectoryRegistryLink& directory, const StateFolder& state, DirectoryCache* cache,
         const ServiceLimits& limits, size_t workers, size_t ioThreads,
         const LoginGuard* guard = nullptr, SystemAccountSources* accounts = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGTERM; answers the exit status: 0 after a drain within its time, 1 when
  // requests were still running at its end (the process must then end without waiting).
  int run();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Waits for the listening socket to have a connection, then takes what is there.
  void accept();
  void acceptWaiting();
  void pauseAccepting(const boost::system::error_code& error);
  // Where the next connection runs: on this thread, the one that accepts it, while the service
  // has no other connection; else on each I/O thread in turn.
  boost::asio::io_context& contextForNext();
  boost::asio::io_context& nextContext();
  void onSignal(int number);
  void drain();
  void finish(bool clean);

  // The other I/O threads' contexts, and what keeps them running while they have no work. They
  // outlive io_: the accept that a drain aborts is still queued on io_ when it stops, holding a
  // socket of one of them, and io_'s destructor destroys it.
  std::vector<std::unique_ptr<boost::asio::io_context>> otherIo_;
  boost::asio::io_context io_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> ioThreads_;
  size_t next_ = 0;
  WorkerPool pool_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drainTimer_;
  boost::asio::steady_timer acceptPause_;
  ServiceState state_;
  ConfigurationWatch watch_;
  DirectoryProbeTimer probe_;
  SystemAccountSources* accounts_;  // null: no request answered on an I/O thread
  bool clean_ = true;
};

// How many workers a pool of at most `cap` gets on this machine: one per core.
size_t workerCount(size_t cap);
// How many I/O threads serve `workers` workers: one per four, at least one, at most four.
size_t ioThreadCount(size_t workers);
