#include "directory/idle_socket.h"

#include <poll.h>

bool idleSocketClosed(int fd) {
  if (fd < 0) return true;
  pollfd socket{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  const int ready = ::poll(&socket, 1, 0);
  // A failed poll tells nothing: the change itself will find out.
  if (ready <= 0) return false;
  // Readable with no request open is an end of file, or a notice of disconnection before one,
  // or an answer to nothing this connection still waits for: in every case a new connection is
  // the safe one to send a change on.
  return (socket.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
