#include "tests/support/stalling_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "tests/support/wire_frames.h"

namespace qor_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes held for one side before the proxy stops reading the other, so that a slow reader slows
// its writer down instead of filling the proxy.
constexpr size_t kHeldBytes = 1 << 20;

// Where the server's stream of one connection stops being passed on: fed the server's bytes as
// they come, it knows the offset once the frame of the stall has begun.
class StreamCut {
 public:
  explicit StreamCut(const ProxyStall& stall) : unit_(stall.unit), at_(stall.at) {
    if (unit_ == ProxyStall::Unit::kBytes) limit_ = at_;
  }

  void feed(const char* data, size_t size) {
    if (unit_ == ProxyStall::Unit::kNever || unit_ == ProxyStall::Unit::kBytes) return;
    size_t i = 0;
    while (i < size && !limit_) {
      if (!frameEnd_) {
        head_.push_back(data[i++]);
        ++offset_;
        startFrameOnceKnown();
        continue;
      }
      const size_t skip = std::min(*frameEnd_ - offset_, size - i);
      offset_ += skip;
      i += skip;
      if (offset_ == *frameEnd_) endFrame();
    }
  }
  // The stream offset past which nothing is passed on, once known.
  std::optional<size_t> limit() const { return limit_; }

 private:
  bool counts() const {
    return unit_ != ProxyStall::Unit::kTlsRecords ||
           static_cast<unsigned char>(head_[0]) == kTlsApplicationData;
  }
  void startFrameOnceKnown() {
    const bool tls = unit_ == ProxyStall::Unit::kTlsRecords;
    const std::optional<size_t> size = tls ? tlsFrameSize(head_) : ldapFrameSize(head_);
    if (!size) return;
    bool stallHere = counts() && counted_ == at_;
    if (unit_ == ProxyStall::Unit::kLdapAnswer) {
      const std::optional<unsigned char> tag = ldapAnswerTag(head_);
      if (!tag && head_.size() < *size) return;  // read on until the tag
      stallHere = tag && *tag == at_;
    }
    frameEnd_ = frameStart_ + *size;
    // Bytes of the frame passed on already (its head came in two pieces) stall at once.
    if (stallHere) limit_ = frameStart_ + std::max<size_t>(1, *size / 2);
    if (offset_ == *frameEnd_) endFrame();
  }
  void endFrame() {
    if (counts()) ++counted_;
    frameStart_ = offset_;
    frameEnd_.reset();
    head_.clear();
  }

  ProxyStall::Unit unit_;
  size_t at_;
  std::optional<size_t> limit_;
  size_t offset_ = 0;  // bytes fed
  size_t frameStart_ = 0;
  std::optional<size_t> frameEnd_;  // once the frame's header is whole
  std::string head_;                // the frame's first bytes while its size is unknown
  size_t counted_ = 0;              // frames of the counted kind that ended
};

// One client connection and the proxy's own connection to the server.
struct Link {
  Link(size_t index, int client, int server, const ProxyStall& stall)
      : index(index), client(client), server(server), cut(stall) {}
  ~Link() {
    ::close(client);
    if (server >= 0) ::close(server);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  size_t held() const {
    size_t n = toClient.size();
    for (const auto& chunk : fromServer) n += chunk.second.size();
    return n;
  }

  size_t index;
  int client;
  int server;
  std::string toServer;  // from the client, not written yet
  std::deque<std::pair<Clock::time_point, std::string>> fromServer;  // not due yet
  std::string toClient;                                              // due, not written yet
  size_t passed = 0;  // server bytes moved on to toClient
  StreamCut cut;
  bool stalled = false;
  bool serverEnded = false;
  bool dead = false;
};

}  // namespace

class StallingProxy::Loop {
 public:
  explicit Loop(const ProxyOptions& options) : options_(options) {
    listener_ = listenOnLoopback(&port_);
    if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      closeAll();
      throw std::runtime_error("StallingProxy: no listening port on 127.0.0.1");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Loop() {
    const char stop = 1;
    if (::write(wake_[1], &stop, 1) != 1) {
      // The thread then ends with the process; nothing else can stop it.
    }
    if (thread_.joinable()) thread_.join();
    links_.clear();
    closeAll();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  int port() const { return port_; }
  bool stalled() const { return stalled_.load(); }
  size_t accepted() const { return accepted_.load(); }

 private:
  void closeAll() {
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void run() {
    while (true) {
      releaseDue();
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (Link& link : links_) {
        short clientEvents = link.toServer.size() < kHeldBytes ? POLLIN : 0;
        if (!link.toClient.empty()) clientEvents |= POLLOUT;
        fds.push_back({link.client, clientEvents, 0});
        const bool reads = !link.stalled && !link.serverEnded && link.held() < kHeldBytes;
        const short serverEvents =
            static_cast<short>((reads ? POLLIN : 0) | (link.toServer.empty() ? 0 : POLLOUT));
        // A stalled or ended server side is left alone: its hang-up would wake poll for ever.
        fds.push_back({serverEvents != 0 ? link.server : -1, serverEvents, 0});
      }
      if (::poll(fds.data(), fds.size(), nextDueMs()) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) acceptOne();
      size_t at = 2;
      for (Link& link : links_) {
        if (at + 1 >= fds.size()) break;  // accepted in this round: polled next round
        serve(link, fds[at].revents, fds[at + 1].revents);
        at += 2;
      }
      links_.remove_if([](const Link& link) {
        // A stalled link stays open until its client gives up, whatever the server does.
        return link.dead || (link.serverEnded && !link.stalled && link.held() == 0);
      });
    }
  }

  int nextDueMs() const {
    std::optional<Clock::time_point> next;
    for (const Link& link : links_) {
      if (!link.fromServer.empty() && (!next || link.fromServer.front().first < *next)) {
        next = link.fromServer.front().first;
      }
    }
    if (!next) return -1;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
  }

  void acceptOne() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    const size_t index = accepted_.fetch_add(1);
    const int server = connectToLoopback(options_.serverPort);
    if (server < 0) {
      ::close(client);
      return;
    }
    ProxyStall stall = options_.stall;
    if (index != stall.connection) stall.unit = ProxyStall::Unit::kNever;
    links_.emplace_back(index, client, server, stall);
  }

  void serve(Link& link, short clientEvents, short serverEvents) {
    char buffer[65536];
    if (clientEvents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
      if (n > 0) link.toServer.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) link.dead = true;
    }
    if ((clientEvents & POLLOUT) && !flush(link.client, &link.toClient)) link.dead = true;
    if (!link.stalled && (serverEvents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
      if (n > 0) {
        link.cut.feed(buffer, static_cast<size_t>(n));
        link.fromServer.emplace_back(
            Clock::now() + std::chrono::milliseconds(options_.answerDelayMs),
            std::string(buffer, static_cast<size_t>(n)));
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) link.serverEnded = true;
    }
    if ((serverEvents & POLLOUT) && !flush(link.server, &link.toServer)) link.serverEnded = true;
  }

  static bool flush(int fd, std::string* pending) {
    const ssize_t n = ::send(fd, pending->data(), pending->size(), MSG_NOSIGNAL);
    if (n > 0) pending->erase(0, static_cast<size_t>(n));
    return n >= 0 || errno == EAGAIN || errno == EINTR;
  }

  // Moves the server's bytes that are due on to their clients, up to each link's limit.
  void releaseDue() {
    const Clock::time_point now = Clock::now();
    for (Link& link : links_) {
      while (!link.stalled && !link.fromServer.empty() && link.fromServer.front().first <= now) {
        const std::string chunk = std::move(link.fromServer.front().second);
        link.fromServer.pop_front();
        size_t take = chunk.size();
        const std::optional<size_t> limit = link.cut.limit();
        if (limit) take = std::min(take, *limit > link.passed ? *limit - link.passed : 0);
        link.toClient.append(chunk, 0, take);
        link.passed += take;
        if (limit && link.passed >= *limit) {
          link.stalled = true;
          link.fromServer.clear();
          stalled_ = true;
        }
      }
    }
  }

  ProxyOptions options_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::list<Link> links_;  // the proxy thread's alone
  std::atomic<bool> stalled_{false};
  std::atomic<size_t> accepted_{0};
  std::thread thread_;
};

StallingProxy::StallingProxy(const ProxyOptions& options)
    : loop_(std::make_unique<Loop>(options)) {}

StallingProxy::~StallingProxy() = default;

int StallingProxy::port() const { return loop_->port(); }

std::string StallingProxy::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(loop_->port());
}

bool StallingProxy::stalled() const { return loop_->stalled(); }

size_t StallingProxy::connectionsAccepted() const { return loop_->accepted(); }

}  // namespace qor_test
