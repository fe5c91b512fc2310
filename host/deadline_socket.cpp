/*
 * Gives reads and writes that look blocking but end at deadline_, over a non-blocking UNIX stream
 * socket. connect opens the descriptor and makes it non-blocking; readInto and writeFrom then try
 * their system call first and turn to waitFor only when it would block. Both check fd_, which
 * close leaves at -1, and report failures as Boost error codes.
 */
#include "host/deadline_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace net = boost::asio;

namespace {

boost::system::error_code systemError(int number) {
  return boost::system::error_code(number, boost::system::system_category());
}

}  // namespace

DeadlineSocket::~DeadlineSocket() { close(); }

void DeadlineSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets connect and the destructor call close again without closing a descriptor number that has
  // since been reused.
  fd_ = -1;
}

bool DeadlineSocket::fitsAddress(const std::string& path) {
  return !path.empty() && path.size() <= kMaxPath &&
         path.find('\0') == std::string::npos;
}

bool DeadlineSocket::connect(const std::string& path, std::chrono::milliseconds limit) {
  close();
  if (!fitsAddress(path)) return false;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // A blocking connect to a UNIX socket waits only while the listener's queue is full, and
  // for no longer than the send timeout.
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // A limit of 1500 ms becomes 1 s and 500000 us.
  bound.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The extra byte counts the terminating NUL, already there because address starts zeroed.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc = setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  if (rc == 0) {
    do {
      rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), size);
    } while (rc != 0 && errno == EINTR);
  }
  // From here on poll(2) keeps the time: no call may block past the deadline.
  if (rc != 0 || fcntl(fd_, F_SETFL, O_NONBLOCK) != 0) {
    close();
    return false;
  }
  return true;
}

bool DeadlineSocket::waitFor(short events, boost::system::error_code& error) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      error = net::error::timed_out;
      return false;
    }
    pollfd one{fd_, events, 0};
    // The cast cut off a fraction of a millisecond, so one is added to keep poll from waking just
    // short of the deadline. With 90000 ms left, the first wait is 60000 and the loop then waits
    // for the rest.
    const int n = ::poll(&one, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    // An error or hang-up also counts as ready; the caller's retry of its system call then reports
    // it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      error = systemError(errno);
      return false;
    }
  }
}

size_t DeadlineSocket::readInto(void* data, size_t size, boost::system::error_code& error) {
  error = {};
  if (fd_ < 0) {
    error = net::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    const ssize_t n = ::read(fd_, data, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      error = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = systemError(errno);
      return 0;
    }
    if (!waitFor(POLLIN, error)) return 0;
  }
}

size_t DeadlineSocket::writeFrom(const iovec* parts, size_t count,
                                 boost::system::error_code& error) {
  error = {};
  if (fd_ < 0) {
    error = net::error::bad_descriptor;
    return 0;
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE; with it the call fails
    // with EPIPE.
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    // May be less than the parts hold; sending the rest is up to the caller.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = systemError(errno);
      return 0;
    }
    if (!waitFor(POLLOUT, error)) return 0;
  }
}
