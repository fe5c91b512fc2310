/*
 * Runs a small LDAP server on one thread that takes a connection's first request for a bind and
 * accepts it, then answers the second with a message header announcing kAnnouncedBytes and zero
 * bytes up to kBodyBytes. The constructor opens the port and starts the thread, which polls the
 * listener, a wake pipe and the connections. Received bytes gather in a peer's input until a
 * request is whole, and answers drain from its output as the socket takes them. Only the atomic
 * answered flag passes from the thread to the caller while it runs.
 */
#include "tests/support/oversized_answer_server.h"

#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "tests/support/wire_frames.h"

namespace qor_test {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;

// The message id of a request, read with liblber; nothing when it is no LDAP message.
std::optional<ber_int_t> messageIdOf(const std::string& message) {
  berval bytes{static_cast<ber_len_t>(message.size()), const_cast<char*>(message.data())};
  BerElement* ber = ber_init(&bytes);
  if (ber == nullptr) return std::nullopt;
  ber_int_t id = 0;
  // Opens the outer SEQUENCE and reads its first integer; the operation behind it is not looked
  // at, so any request passes as a bind.
  const bool read = ber_scanf(ber, "{i", &id) != LBER_ERROR;
  ber_free(ber, 1);
  return read ? std::optional<ber_int_t>(id) : std::nullopt;
}

// A successful BindResponse to the request `id`.
std::string bindAccepted(ber_int_t id) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return std::string();
  std::string message;
  berval* flat = nullptr;
  // The bind tag goes with the inner brace: result code, then empty matched DN and diagnostic
  // message.
  if (ber_printf(ber, "{it{ess}}", id, static_cast<ber_tag_t>(LDAP_RES_BIND),
                 static_cast<ber_int_t>(LDAP_SUCCESS), "", "") != -1 &&
      ber_flatten(ber, &flat) == 0) {
    message.assign(flat->bv_val, flat->bv_len);
    ber_bvfree(flat);
  }
  ber_free(ber, 1);
  return message;
}

// The header of a SEQUENCE of kAnnouncedBytes, in the long form with four length bytes.
std::string oversizedHeader() {
  const size_t n = OversizedAnswerServer::kAnnouncedBytes;
  // 0x84 means that four length bytes follow, highest first: a length of 0x01020304 would go out
  // as 01 02 03 04.
  return std::string{'\x30',
                     '\x84',
                     static_cast<char>((n >> 24) & 0xff),
                     static_cast<char>((n >> 16) & 0xff),
                     static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>(n & 0xff)};
}

// Owns its descriptor, so copying is forbidden: a copy would close it twice.
struct Peer {
  explicit Peer(int fd) : fd(fd) {}
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd;
  std::string in;   // requests not read whole yet
  std::string out;  // not written yet
  bool bound = false;
  bool answering = false;
  size_t body = 0;  // body bytes queued
  bool dead = false;
};

}  // namespace

class OversizedAnswerServer::Loop {
 public:
  Loop() {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      // The destructor does not run after a throw here, so what was opened is closed by hand.
      closeAll();
      throw std::runtime_error("OversizedAnswerServer: no listening port on 127.0.0.1");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    const char stop = 1;
    if (::write(wake_[1], &stop, 1) != 1) {
      // The thread then ends with the process; nothing else can stop it.
    }
    // The join comes before the clean-up because the thread uses the peers and descriptors until
    // it ends.
    if (thread_.joinable()) thread_.join();
    peers_.clear();
    closeAll();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  int port() const { return port_; }
  bool answered() const { return answered_.load(); }

 private:
  void closeAll() {
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run() {
    while (true) {
      // Slots 0 and 1 are fixed; peers follow from slot 2 in list order, which is how results are
      // matched to them below.
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (Peer& p : peers_) {
        // POLLOUT is asked for only with output waiting; an idle writable socket would otherwise
        // wake poll endlessly.
        fds.push_back({p.fd, static_cast<short>(POLLIN | (p.out.empty() ? 0 : POLLOUT)), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) peers_.emplace_back(fd);
      }
      size_t at = 2;
      for (Peer& p : peers_) {
        if (at >= fds.size()) break;  // accepted in this round: polled next round
        serve(p, fds[at++].revents);
      }
      // Dead peers go only after the loop, which keeps list and slots in step; removal closes the
      // socket.
      peers_.remove_if([](const Peer& p) { return p.dead; });
    }
  }

  void serve(Peer& p, short events) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        p.dead = true;
        return;
      }
      if (n > 0) p.in.append(buffer, static_cast<size_t>(n));
      answerRequests(p);
    }
    if (events & POLLOUT) {
      const ssize_t n = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (n > 0) p.out.erase(0, static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) p.dead = true;
      // The next chunk is queued once the last has drained, so at most 64 KiB of body is held per
      // peer. A body of 150000 would go as 65536, 65536 and 18928 bytes; after that the connection
      // stays open and silent.
      if (p.answering && p.out.empty() && p.body < kBodyBytes) {
        const size_t more = std::min(kChunkBytes, kBodyBytes - p.body);
        p.out.append(more, '\0');
        p.body += more;
      }
    }
  }

  // The bind gets its answer; the request after it the endless one; later ones nothing.
  void answerRequests(Peer& p) {
    // One read may bring several requests or part of one, so whole ones are taken in turn and the
    // rest waits.
    while (true) {
      const std::optional<size_t> size = ldapFrameSize(p.in);
      if (!size || p.in.size() < *size) return;
      const std::string request = p.in.substr(0, *size);
      p.in.erase(0, *size);
      if (!p.bound) {
        const std::optional<ber_int_t> id = messageIdOf(request);
        if (!id) {
          p.dead = true;
          return;
        }
        p.out += bindAccepted(*id);
        p.bound = true;
      } else if (!p.answering) {
        p.out += oversizedHeader();
        p.answering = true;
        // Set when the header is queued, not yet sent, and never reset.
        answered_ = true;
      }
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Peer> peers_;  // the server thread's alone
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

OversizedAnswerServer::OversizedAnswerServer() : loop_(std::make_unique<Loop>()) {}

// Defined here, where Loop is a complete type; destroying it stops the thread.
OversizedAnswerServer::~OversizedAnswerServer() = default;

int OversizedAnswerServer::port() const { return loop_->port(); }

std::string OversizedAnswerServer::url() const {
  return "ldap://127.0.0.1:" + std::to_string(loop_->port());
}

bool OversizedAnswerServer::answered() const { return loop_->answered(); }

}  // namespace qor_test
