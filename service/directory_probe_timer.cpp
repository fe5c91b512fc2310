#include "service/directory_probe_timer.h"

#include <boost/asio/post.hpp>

DirectoryProbeTimer::DirectoryProbeTimer(boost::asio::io_context& io,
                                         boost::asio::thread_pool& workers,
                                         DirectoryRegistryLink& link)
    : timer_(io), workers_(workers), link_(link) {}

void DirectoryProbeTimer::start() {
  stopped_ = false;
  arm();
}

void DirectoryProbeTimer::stop() {
  stopped_ = true;
  timer_.cancel();
}

void DirectoryProbeTimer::arm() {
  const std::chrono::milliseconds interval = link_.probeInterval();
  if (stopped_ || interval.count() <= 0) return;
  timer_.expires_after(interval);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) onTime();
  });
}

void DirectoryProbeTimer::onTime() {
  if (!probing_.exchange(true)) {
    boost::asio::post(workers_, [this] {
      link_.probe();
      probing_ = false;
    });
  }
  arm();
}
