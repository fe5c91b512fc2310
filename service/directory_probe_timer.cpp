/*
 * A timer on the io_context re-arms itself at each tick and hands the blocking probe to a
 * one-thread pool.
 */
#include "service/directory_probe_timer.h"

#include <boost/asio/post.hpp>

DirectoryProbeTimer::DirectoryProbeTimer(boost::asio::io_context& io,
                                         DirectoryRegistryLink& link)
    : timer_(io), link_(link) {}

DirectoryProbeTimer::~DirectoryProbeTimer() {
  if (thread_) thread_->join();
}

void DirectoryProbeTimer::start() {
  stopped_ = false;
  if (link_.probeInterval().count() <= 0) return;
  if (!thread_) thread_ = std::make_unique<boost::asio::thread_pool>(1);
  arm();
}

void DirectoryProbeTimer::stop() {
  stopped_ = true;
  timer_.cancel();
}

void DirectoryProbeTimer::arm() {
  // A wait that had already completed when stop() cancelled still runs its handler; this check
  // ends the chain there.
  if (stopped_) return;
  timer_.expires_after(link_.probeInterval());
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) onTime();
  });
}

void DirectoryProbeTimer::onTime() {
  // With a 5 s interval and a 12 s probe begun at 5 s, the ticks at 10 and 15 s find the flag set
  // and skip; the one at 20 s probes again.
  if (!probing_.exchange(true)) {
    boost::asio::post(*thread_, [this] {
      link_.probe();
      probing_ = false;
    });
  }
  arm();
}
