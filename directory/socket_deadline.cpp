// The I/O layer of SocketDeadline, in liblber's terms: a Sockbuf_IO whose private pointer is the
// SocketDeadline. With the ldap_*.cpp files, the only file of the back end that includes
// <ldap.h>.
#include "directory/socket_deadline.h"

#include <fcntl.h>
#include <ldap.h>
#include <poll.h>

#include <cerrno>
#include <climits>

namespace {

SocketDeadline* deadlineOf(Sockbuf_IO_Desc* layer) {
  return static_cast<SocketDeadline*>(layer->sbiod_pvt);
}

int socketOf(Sockbuf_IO_Desc* layer) {
  ber_socket_t fd = -1;
  ber_sockbuf_ctrl(layer->sbiod_sb, LBER_SB_OPT_GET_FD, &fd);
  return fd;
}

// libldap makes the socket blocking after its connect and its TLS handshake. A blocking write
// can wait for the peer beyond any deadline, however ready poll said the socket was, so the
// layer keeps it non-blocking and does the waiting itself; nothing above it sees EAGAIN.
void keepNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int setUpLayer(Sockbuf_IO_Desc* layer, void* deadline) {
  layer->sbiod_pvt = deadline;
  return 0;
}

int removeLayer(Sockbuf_IO_Desc* layer) {
  layer->sbiod_pvt = nullptr;
  return 0;
}

int passControl(Sockbuf_IO_Desc* layer, int option, void* argument) {
  return LBER_SBIOD_CTRL_NEXT(layer, option, argument);
}

ber_slen_t readInTime(Sockbuf_IO_Desc* layer, void* buffer, ber_len_t length) {
  SocketDeadline* deadline = deadlineOf(layer);
  const int fd = socketOf(layer);
  while (true) {
    if (deadline != nullptr) {
      keepNonBlocking(fd);
      if (!deadline->awaitReady(fd, POLLIN)) return -1;
    }
    const ber_slen_t n = LBER_SBIOD_READ_NEXT(layer, buffer, length);
    if (n >= 0 || deadline == nullptr || !wouldBlock()) return n;
  }
}

ber_slen_t writeInTime(Sockbuf_IO_Desc* layer, void* buffer, ber_len_t length) {
  SocketDeadline* deadline = deadlineOf(layer);
  const int fd = socketOf(layer);
  while (true) {
    if (deadline != nullptr) {
      keepNonBlocking(fd);
      if (!deadline->awaitReady(fd, POLLOUT)) return -1;
    }
    const ber_slen_t n = LBER_SBIOD_WRITE_NEXT(layer, buffer, length);
    if (n >= 0 || deadline == nullptr || !wouldBlock()) return n;
  }
}

// liblber takes the layer's operations by a pointer that is not const.
Sockbuf_IO deadlineLayer = {setUpLayer, removeLayer, passControl, readInTime, writeInTime, nullptr};

}  // namespace

bool SocketDeadline::attach(LDAP* handle) {
  if (attached_) return true;
  Sockbuf* socket = nullptr;
  if (ldap_get_option(handle, LDAP_OPT_SOCKBUF, &socket) != LDAP_OPT_SUCCESS || socket == nullptr) {
    return false;
  }
  // At the provider level, above the TCP layer already there and below TLS (a higher level).
  if (ber_sockbuf_add_io(socket, &deadlineLayer, LBER_SBIOD_LEVEL_PROVIDER, this) != 0) {
    return false;
  }
  attached_ = true;
  return true;
}

void SocketDeadline::arm(int ms) {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  fired_ = false;
}

bool SocketDeadline::awaitReady(int fd, short events) {
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      fired_ = true;
      errno = ETIMEDOUT;
      return false;
    }
    pollfd ready = {fd, events, 0};
    // A hang-up or an error counts as ready: the read or write that follows reports it.
    const int n = ::poll(&ready, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int SocketDeadline::onTlsConnect(LDAP* handle, void* /*session*/, void* /*context*/, void* arg) {
  auto* deadline = static_cast<SocketDeadline*>(arg);
  if (deadline == nullptr) return 0;
  deadline->handshakeBegan_ = true;
  // libldap goes on with the handshake whatever the callback answers; the connection sees
  // afterwards whether the layer is on.
  if (!deadline->attach(handle)) return -1;
  return 0;
}
