#include "service/idle_memory_trim.h"

#include <malloc.h>

#include <boost/asio/post.hpp>

IdleMemoryTrim::IdleMemoryTrim(boost::asio::io_context& io, WorkerPool& workers)
    : io_(io), timer_(io), workers_(workers) {}

void IdleMemoryTrim::noteRequest() {
  recent_ = true;
  if (!armed_.exchange(true)) {
    boost::asio::post(io_, [this] {
      if (stopped_) return;
      arm();
    });
  }
}

void IdleMemoryTrim::stop() {
  stopped_ = true;
  timer_.cancel();
}

void IdleMemoryTrim::arm() {
  timer_.expires_after(kQuietPeriod);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error && !stopped_) onTime();
  });
}

// A period with requests in it: look again after the next. A quiet one: trim, and let the
// next request arm the timer again (one that ends meanwhile may find it still armed and
// leave it: the trim after it then waits for the request after that).
void IdleMemoryTrim::onTime() {
  if (recent_.exchange(false)) {
    arm();
    return;
  }
  armed_ = false;
  workers_.post([] { malloc_trim(0); });
}
