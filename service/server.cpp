#include "service/server.h"

#include <systemd/sd-daemon.h>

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

Server::Server(const ListenSocket& socket, ConfigurationStore& store, const RequestLog& log,
               DirectoryRegistryLink& directory, const ServiceLimits& limits, size_t workers)
    : pool_(workers),
      acceptor_(io_, Protocol(), socket.fd),
      signals_(io_, SIGTERM, SIGINT, SIGHUP),
      drainTimer_(io_),
      acceptPause_(io_),
      state_(io_, pool_, store, log, directory, limits),
      watch_(io_, pool_, store),
      probe_(io_, pool_, directory) {
  state_.drained = [this] { finish(true); };
}

Server::~Server() { pool_.join(); }

int Server::run() {
  accept();
  if (state_.limits.watchConfiguration) watch_.start();
  probe_.start();
  signals_.async_wait([this](const boost::system::error_code& error, int number) {
    if (!error) onSignal(number);
  });
  sd_notify(0, "READY=1");
  io_.run();
  return clean_ ? 0 : 1;
}

void Server::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, Protocol::socket socket) {
    if (state_.draining) return;
    if (!error) {
      boost::make_shared<Connection>(std::move(socket), state_)->start();
    } else if (error == net::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors and the like: say so, and try again after a pause, so that a
      // lasting shortage is not a loop that takes a core.
      Log("qorauthd: accept failed: %s", error.message().c_str());
      acceptPause_.expires_after(std::chrono::milliseconds(100));
      acceptPause_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !state_.draining) accept();
      });
      return;
    }
    accept();
  });
}

void Server::onSignal(int number) {
  if (number == SIGHUP) {
    Log("qorauthd: SIGHUP: reloading the configuration");
    net::post(pool_, [this] {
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
  if (state_.draining) return;
  state_.draining = true;
  sd_notify(0, "STOPPING=1");
  Log("qorauthd: stopping: %zu request(s) in flight, %zu connection(s)", state_.inFlight,
      state_.connections);
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  signals_.cancel(ignored);
  watch_.stop();
  probe_.stop();
  state_.memoryTrim.stop();
  // Copies: closing a connection takes it out of the map.
  std::vector<boost::weak_ptr<Connection>> open;
  for (const auto& entry : state_.live) open.push_back(entry.second);
  for (const auto& weak : open) {
    if (const boost::shared_ptr<Connection> connection = weak.lock()) connection->closeWhenIdle();
  }
  if (state_.inFlight == 0) return finish(true);
  drainTimer_.expires_after(state_.limits.drainTimeout);
  drainTimer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) finish(false);
  });
}

void Server::finish(bool clean) {
  if (!clean) {
    Log("qorauthd: %zu request(s) still running at the end of the drain time", state_.inFlight);
  }
  clean_ = clean;
  drainTimer_.cancel();
  io_.stop();
}
