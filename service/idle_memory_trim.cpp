#include "service/idle_memory_trim.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

IdleMemoryTrim::IdleMemoryTrim(boost::asio::io_context& io, boost::asio::thread_pool& workers)
    : timer_(io), workers_(workers) {}

void IdleMemoryTrim::noteRequest() {
  recent_ = true;
  if (!armed_ && !stopped_) arm();
}

void IdleMemoryTrim::stop() {
  stopped_ = true;
  timer_.cancel();
}

void IdleMemoryTrim::arm() {
  armed_ = true;
  timer_.expires_after(kQuietPeriod);
  timer_.async_wait([this](const boost::system::error_code& error) {
    armed_ = false;
    if (!error && !stopped_) onTime();
  });
}

// A period with requests in it: look again after the next. A quiet one: trim, and wait for
// the next request to start over.
void IdleMemoryTrim::onTime() {
  if (recent_) {
    recent_ = false;
    arm();
    return;
  }
  boost::asio::post(workers_, [] { malloc_trim(0); });
}
