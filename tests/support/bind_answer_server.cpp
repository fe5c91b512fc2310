/*
 * Runs a small LDAP server on the loopback address that gives every bind request the same preset
 * answer, whatever name or password it carries. The constructor opens the listener and a wake pipe
 * and then starts one thread, which accepts connections and serves them one at a time. Each
 * connection is read message by message until something other than a bind arrives, a read fails or
 * times out, or an answer cannot be sent. The destructor wakes the thread through the pipe and
 * joins it before closing the descriptors; the thread notices this only between connections.
 */
#include "tests/support/bind_answer_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace qor_test {
namespace {

struct SockbufFree {
  void operator()(Sockbuf* socket) const { ber_sockbuf_free(socket); }  // closes its descriptor
};
struct BerFree {
  void operator()(BerElement* ber) const { ber_free(ber, 1); }
};
using SocketBuffer = std::unique_ptr<Sockbuf, SockbufFree>;
using Ber = std::unique_ptr<BerElement, BerFree>;

// A buffer that owns `connection` and reads LDAP messages from it.
SocketBuffer bufferOf(int connection) {
  // Ownership of the descriptor passes at SET_FD. Until then a failure has to close it here;
  // afterwards freeing the Sockbuf does, so callers must not close it themselves.
  SocketBuffer socket(ber_sockbuf_alloc());
  if (!socket) {
    close(connection);
    return socket;
  }
  ber_sockbuf_ctrl(socket.get(), LBER_SB_OPT_SET_FD, &connection);
  ber_sockbuf_add_io(socket.get(), &ber_sockbuf_io_tcp, LBER_SBIOD_LEVEL_PROVIDER, &connection);
  return socket;
}

// The BindResponse to message `id`: resultCode, an empty matchedDN, the diagnosticMessage, and
// the password-policy response control when `policy` is not empty.
bool sendBindResponse(int connection, ber_int_t id, int resultCode, const std::string& policy,
                      const std::string& diagnostic) {
  // In the format, `t` sets the tag of the sequence that follows, making the inner one a
  // BindResponse. The outer sequence is left open so that controls can still be added, and is
  // closed by the lone "}" further down.
  Ber out(ber_alloc_t(LBER_USE_DER));
  if (!out || ber_printf(out.get(), "{it{ess}", id, static_cast<ber_tag_t>(LDAP_RES_BIND),
                         static_cast<ber_int_t>(resultCode), "", diagnostic.c_str()) < 0) {
    return false;
  }
  // The length comes from size(), so a policy value may contain zero bytes, while the diagnostic
  // ends at its first one.
  berval value{static_cast<ber_len_t>(policy.size()), const_cast<char*>(policy.data())};
  if (!policy.empty() &&
      ber_printf(out.get(), "t{{sO}}", static_cast<ber_tag_t>(LDAP_TAG_CONTROLS),
                 LDAP_CONTROL_PASSWORDPOLICYRESPONSE, &value) < 0) {
    return false;
  }
  if (ber_printf(out.get(), "}") < 0) return false;
  berval* bytes = nullptr;
  if (ber_flatten(out.get(), &bytes) != 0 || bytes == nullptr) return false;
  // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that would
  // end the test process. A partial send counts as failure too.
  const bool sent = send(connection, bytes->bv_val, bytes->bv_len, MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(bytes->bv_len);
  ber_bvfree(bytes);
  return sent;
}

}  // namespace

BindAnswerServer::BindAnswerServer(int resultCode, std::string policyResponse,
                                   std::string diagnostic)
    : resultCode_(resultCode),
      policyResponse_(std::move(policyResponse)),
      diagnostic_(std::move(diagnostic)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the kernel picks a free one at bind, and getsockname writes it back
  // into `address`.
  socklen_t length = sizeof address;
  sockaddr* named = reinterpret_cast<sockaddr*>(&address);
  if (listener_ < 0 || bind(listener_, named, sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, named, &length) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    return;  // port() stays 0: the test's connections fail, and it says so
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

BindAnswerServer::~BindAnswerServer() {
  if (thread_.joinable()) {
    const char stop = 1;
    if (write(wake_[1], &stop, 1) != 1) {
      // An empty pipe of our own takes one byte; there is nothing else to try.
    }
    // The thread polls these descriptors, so they may be closed only once it has ended.
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string BindAnswerServer::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

void BindAnswerServer::serve() {
  for (;;) {
    pollfd fds[] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    ++connections_;
    answer(connection);
  }
}

void BindAnswerServer::answer(int connection) {
  // A silent client ends its connection after two seconds without data; otherwise it would hold up
  // the single thread, and the destructor's join with it.
  const timeval bound = {2, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SocketBuffer socket = bufferOf(connection);
  if (!socket) return;
  for (;;) {
    Ber message(ber_alloc_t(LBER_USE_DER));
    ber_len_t length = 0;
    if (!message || ber_get_next(socket.get(), &length, message.get()) != LBER_SEQUENCE) return;
    // ber_get_next has read the message's own SEQUENCE header: the message id comes next.
    ber_int_t id = 0;
    if (ber_scanf(message.get(), "i", &id) == LBER_ERROR) return;
    // Peeking is enough: the rest of the request is never parsed. An unbind ends the loop here,
    // and leaving the function closes the connection through `socket`.
    if (ber_peek_tag(message.get(), &length) != LDAP_REQ_BIND) return;
    ++binds_;
    if (!sendBindResponse(connection, id, resultCode_, policyResponse_, diagnostic_)) return;
  }
}

}  // namespace qor_test
