#include "service/server.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <thread>

#include <boost/make_shared.hpp>

#include "framework/base/log.h"
#include "service/connection.h"

namespace net = boost::asio;
using Protocol = net::local::stream_protocol;

size_t workerCount(size_t cap) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, cap));
}

size_t ioThreadCount(size_t workers) { return std::clamp<size_t>(workers / 4, 1, 4); }

Server::Server(const ListenSocket& socket, ConfigurationStore& store, const RequestLog& log,
               DirectoryRegistryLink& directory, const StateFolder& state,
               DirectoryCache* cache, const ServiceLimits& limits, size_t workers,
               size_t ioThreads, const LoginGuard* guard, SystemAccountSources* accounts)
    : pool_(workers),
      acceptor_(io_, Protocol(), socket.fd),
      signals_(io_, SIGTERM, SIGINT, SIGHUP),
      drainTimer_(io_),
      acceptPause_(io_),
      state_(io_, pool_, store, log, directory, state, cache, limits, guard, accounts),
      watch_(io_, pool_, store),
      probe_(io_, directory),
      accounts_(accounts) {
  for (size_t i = 1; i < std::max<size_t>(ioThreads, 1); ++i) {
    otherIo_.push_back(std::make_unique<net::io_context>(1));
    guards_.push_back(net::make_work_guard(*otherIo_.back()));
    // Its reactor (an epoll, an eventfd and a timerfd) is made with its first timer and stays:
    // made now, the descriptors the service holds are the same from its start on, instead of
    // three more at the first connection of each thread.
    net::steady_timer makesTheReactor(*otherIo_.back());
  }
  // From any I/O thread; the end of the loop is the main one's.
  state_.drained = [this] { net::post(io_, [this] { finish(true); }); };
}

Server::~Server() { pool_.join(); }

int Server::run() {
  for (auto& io : otherIo_) {
    ioThreads_.emplace_back([context = io.get()] { context->run(); });
  }
  boost::system::error_code error;
  acceptor_.non_blocking(true, error);
  if (error) Log("qorauthd: the listening socket stays blocking: %s", error.message().c_str());
  accept();
  if (state_.limits.watchConfiguration) watch_.start();
  probe_.start();
  signals_.async_wait([this](const boost::system::error_code& error, int number) {
    if (!error) onSignal(number);
  });
  sd_notify(0, "READY=1");
  io_.run();
  for (auto& io : otherIo_) io->stop();
  for (std::thread& thread : ioThreads_) thread.join();
  return clean_ ? 0 : 1;
}

net::io_context& Server::nextContext() {
  const size_t at = next_++ % (otherIo_.size() + 1);
  return at == 0 ? io_ : *otherIo_[at - 1];
}

net::io_context& Server::contextForNext() {
  return state_.counts.connections() == 0 ? io_ : nextContext();
}

void Server::accept() {
  acceptor_.async_wait(Protocol::acceptor::wait_read, [this](const boost::system::error_code& error) {
    if (state_.counts.draining() || error == net::error::operation_aborted) return;
    if (error) return pauseAccepting(error);
    acceptWaiting();
  });
}

// Each connection's context is chosen as it is accepted, once the ones before it are admitted.
void Server::acceptWaiting() {
  // Then the other events of this thread get their turn; a socket that stays blocking is asked
  // once, for the one connection that the wait promised.
  const int mostAtOnce = acceptor_.non_blocking() ? 64 : 1;
  for (int i = 0; i < mostAtOnce; ++i) {
    boost::system::error_code error;
    Protocol::socket socket = acceptor_.accept(contextForNext(), error);
    if (error == net::error::would_block || error == net::error::try_again) break;
    if (error) return pauseAccepting(error);
    const auto connection = boost::make_shared<Connection>(std::move(socket), state_);
    if (&connection->executor().context() == &io_) {
      connection->start();  // its request is often here already: read at once
    } else {
      // Its handlers run on the I/O thread of its socket, from its start on.
      net::post(connection->executor(), [connection] { connection->start(); });
    }
  }
  accept();
}

// Out of descriptors and the like: say so, and try again after a pause, so that a lasting
// shortage is not a loop that takes a core.
void Server::pauseAccepting(const boost::system::error_code& error) {
  Log("qorauthd: accept failed: %s", error.message().c_str());
  acceptPause_.expires_after(std::chrono::milliseconds(100));
  acceptPause_.async_wait([this](const boost::system::error_code& e) {
    if (!e && !state_.counts.draining()) accept();
  });
}

void Server::onSignal(int number) {
  if (number == SIGHUP) {
    Log("qorauthd: SIGHUP: reloading the configuration");
    if (accounts_ != nullptr) accounts_->refresh();
    pool_.post([this] {
      std::string error;
      state_.services.store.reload(&error);
    });
    signals_.async_wait([this](const boost::system::error_code& error, int next) {
      if (!error) onSignal(next);
    });
    return;
  }
  drain();
}

void Server::drain() {
  if (state_.counts.draining()) return;
  const std::vector<boost::weak_ptr<Connection>> open = state_.counts.beginDrain();
  sd_notify(0, "STOPPING=1");
  Log("qorauthd: stopping: %zu request(s) in flight, %zu connection(s)", state_.counts.inFlight(),
      state_.counts.connections());
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  signals_.cancel(ignored);
  watch_.stop();
  probe_.stop();
  state_.memoryTrim.stop();
  for (const auto& weak : open) {
    if (const boost::shared_ptr<Connection> connection = weak.lock()) {
      net::post(connection->executor(), [connection] { connection->closeWhenIdle(); });
    }
  }
  if (state_.counts.inFlight() == 0) return finish(true);
  drainTimer_.expires_after(state_.limits.drainTimeout);
  drainTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) finish(false);
  });
}

void Server::finish(bool clean) {
  if (!clean) {
    Log("qorauthd: %zu request(s) still running at the end of the drain time",
        state_.counts.inFlight());
  }
  clean_ = clean;
  drainTimer_.cancel();
  io_.stop();
}
