#include "service/configuration_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "framework/base/log.h"
#include "framework/storage/protected_storage.h"

namespace {

// Long enough that a writer's close and rename come as one change.
constexpr std::chrono::milliseconds kQuiet{200};
constexpr uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM;

}  // namespace

ConfigurationWatch::ConfigurationWatch(boost::asio::io_context& io,
                                       WorkerPool& workers,
                                       ConfigurationStore& store)
    : inotify_(io), quiet_(io), workers_(workers), store_(store) {
  const std::string& path = store.path();
  const size_t slash = path.rfind('/');
  folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ConfigurationWatch::start() {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, folder_.c_str(), kChanges) < 0) {
    Log("qorauthd: the folder %s is not watched (%s): reload the configuration with SIGHUP",
        folder_.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  inotify_.assign(fd);
  // From here the watch tells protected storage's changes, so binding a realm needs no look at
  // its files (protected_storage.h).
  QORProtectedStorage::setWatched(true);
  read();
  return true;
}

void ConfigurationWatch::stop() {
  QORProtectedStorage::setWatched(false);
  boost::system::error_code ignored;
  quiet_.cancel();
  inotify_.close(ignored);
}

void ConfigurationWatch::read() {
  inotify_.async_read_some(boost::asio::buffer(events_),
                           [this](const boost::system::error_code& error, size_t bytes) {
                             if (error) {  // closed (the service stops), or broken
                               // Unwatched, protected storage looks at its files again.
                               QORProtectedStorage::setWatched(false);
                               return;
                             }
                             onEvents(bytes);
                             read();
                           });
}

void ConfigurationWatch::onEvents(size_t bytes) {
  size_t at = 0;
  while (at + sizeof(inotify_event) <= bytes) {
    inotify_event event;
    std::memcpy(&event, events_ + at, sizeof event);
    const size_t size = sizeof(inotify_event) + event.len;
    if (at + size > bytes) break;
    const char* name = events_ + at + sizeof(inotify_event);
    // The name is NUL-padded to its length.
    const std::string named = event.len > 0 ? std::string(name) : std::string();
    const bool lost = (event.mask & IN_Q_OVERFLOW) != 0;
    // At once, not after the quiet time: the next request must bind with the new password.
    if (lost || QORProtectedStorage::isStorageFile(name_, named)) {
      QORProtectedStorage::noteOutsideChange();
    }
    if (lost || named == name_) reloadSoon();
    at += size;
  }
}

void ConfigurationWatch::reloadSoon() {
  quiet_.expires_after(kQuiet);
  quiet_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;  // a later event moved the reload on, or the service stops
    workers_.post([this] {
      std::string ignored;
      store_.reload(&ignored);
    });
  });
}
