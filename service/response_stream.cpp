#include "service/response_stream.h"

#include <memory>
#include <utility>

namespace {

// One part on its way: shared with the writer's callback, which may come after the wait
// ended by its bound.
struct Pending {
  std::mutex mutex;
  std::condition_variable written;
  int outcome = 0;  // 0 on the way, 1 written, -1 failed
};

}  // namespace

bool ResponseStream::send(const std::string& contentType, std::string part) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_) return false;
    started_ = true;
    contentType_ = contentType;
  }
  auto pending = std::make_shared<Pending>();
  writer_(contentType, std::move(part), [pending](bool ok) {
    std::lock_guard<std::mutex> guard(pending->mutex);
    pending->outcome = ok ? 1 : -1;
    pending->written.notify_all();
  });
  bool written = false;
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    // The connection's own timer ends a write that the client does not read; this bound only
    // keeps a worker from waiting for ever on an I/O thread that has stopped.
    pending->written.wait_for(lock, bound_, [&] { return pending->outcome != 0; });
    written = pending->outcome > 0;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (!written) failed_ = true;
  return !failed_;
}

bool ResponseStream::started() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return started_;
}
