/*
 * Relays LDAP between clients and one local server, taking the byte streams apart into whole
 * messages so that a chosen request or its answer can be withheld. One thread polls the listener,
 * a wake pipe and both sockets of each link; pump() collects bytes and hands whole messages to
 * onRequest() or onAnswer(). The links belong to that thread while it runs, whereas armed cuts,
 * counters and the stop and drop requests are shared under mutex_. Other threads set a request
 * under the lock first and then write to the pipe, so the thread finds it at the top of its loop.
 */
#include "tests/support/cutting_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qor_test {
namespace {

// Where the contents of the BER element at `at` begin, and how long they are; false while the
// bytes are incomplete or when they are no definite BER length.
bool berLength(const std::string& b, size_t at, size_t* contents, size_t* length, bool* bad) {
  *bad = false;
  if (b.size() < at + 2) return false;
  const auto first = static_cast<unsigned char>(b[at + 1]);
  // Short form: the byte is the length itself. With the high bit set, the low seven bits say how
  // many length bytes follow: 82 01 00 means two bytes, a length of 256, and contents starting at
  // at + 4.
  if ((first & 0x80) == 0) {
    *contents = at + 2;
    *length = first;
    return true;
  }
  const size_t n = first & 0x7f;
  // 0x80 alone is the indefinite form, and more than four length bytes would describe a message
  // far beyond what the tests send; both end the link.
  if (n == 0 || n > 4) {
    *bad = true;
    return false;
  }
  if (b.size() < at + 2 + n) return false;
  *length = 0;
  for (size_t i = 0; i < n; ++i)
    *length = (*length << 8) | static_cast<unsigned char>(b[at + 2 + i]);
  *contents = at + 2 + n;
  return true;
}

// The length of the first whole LDAP message in `b`; 0 while it is incomplete, npos for bytes
// that are no LDAP message.
size_t messageLength(const std::string& b) {
  if (b.empty()) return 0;
  if (static_cast<unsigned char>(b[0]) != 0x30) return std::string::npos;
  size_t contents = 0, length = 0;
  bool bad = false;
  if (!berLength(b, 0, &contents, &length, &bad)) return bad ? std::string::npos : 0;
  // The header counts too: 30 0c followed by twelve bytes is a message of 14.
  return b.size() < contents + length ? 0 : contents + length;
}

// The message id and the tag of the operation of a whole message; false when they do not parse.
bool idAndOperation(const std::string& m, int* id, unsigned char* operation) {
  size_t contents = 0, length = 0;
  bool bad = false;
  if (!berLength(m, 0, &contents, &length, &bad) || m.size() <= contents ||
      static_cast<unsigned char>(m[contents]) != 0x02) {
    return false;
  }
  size_t idStart = 0, idLength = 0;
  // The last test makes sure that the operation's tag byte, read right after the id, lies inside
  // the message.
  if (!berLength(m, contents, &idStart, &idLength, &bad) || idLength > 4 ||
      m.size() <= idStart + idLength) {
    return false;
  }
  *id = 0;
  for (size_t i = 0; i < idLength; ++i)
    *id = (*id << 8) | static_cast<unsigned char>(m[idStart + i]);
  *operation = static_cast<unsigned char>(m[idStart + idLength]);
  return true;
}

// The server's answer to request `id` of protocol tag `tag`: an LDAPResult with `code` and
// empty DN and message; empty for a request that has no answer of that form.
std::string refusal(int id, unsigned char tag, int code) {
  // A bind falls to the default as well, so refusing one yields an empty string and onRequest()
  // closes the link instead.
  unsigned char answerTag = 0;
  switch (tag) {
    case 0x63: answerTag = 0x65; break;  // search: SearchResultDone
    case 0x66: answerTag = 0x67; break;  // modify
    case 0x68: answerTag = 0x69; break;  // add
    case 0x4a: answerTag = 0x6b; break;  // delete
    case 0x6c: answerTag = 0x6d; break;  // modify DN
    case 0x77: answerTag = 0x78; break;  // extended
    default: return std::string();
  }
  std::string idBytes;
  // Big-endian without leading zeros: 300 becomes 01 2c. The empty() test gives id 0 its one byte.
  for (unsigned value = static_cast<unsigned>(id); value > 0 || idBytes.empty(); value >>= 8) {
    idBytes.insert(idBytes.begin(), static_cast<char>(value & 0xff));
  }
  // BER integers are signed: 200 is c8, which would read as negative, so it is sent as 00 c8.
  if (static_cast<unsigned char>(idBytes.front()) & 0x80) idBytes.insert(idBytes.begin(), '\0');
  const std::string result = {'\x0a', '\x01', static_cast<char>(code), '\x04', '\x00', '\x04',
                              '\x00'};
  // One-byte lengths suffice, since the id takes at most seven bytes with its header and the
  // result nine. For id 5 and code 52 a refused search gets 30 0c 02 01 05 65 07 0a 01 34 04 00 04
  // 00.
  std::string body = std::string(1, '\x02') + static_cast<char>(idBytes.size()) + idBytes +
                     static_cast<char>(answerTag) + static_cast<char>(result.size()) + result;
  return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

LdapOp opOf(unsigned char tag) {
  switch (tag) {
    case 0x60:
      return LdapOp::kBind;
    case 0x42:
      return LdapOp::kUnbind;
    case 0x63:
      return LdapOp::kSearch;
    case 0x66:
      return LdapOp::kModify;
    case 0x68:
      return LdapOp::kAdd;
    case 0x4a:
      return LdapOp::kDelete;
    case 0x6c:
      return LdapOp::kModifyDn;
    case 0x77:
      return LdapOp::kExtended;
    default:
      return LdapOp::kOther;
  }
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

// One client connection and the server connection opened for it. Both sockets are closed together,
// so neither side outlives the other.
struct CuttingProxy::Link {
  int client = -1;
  int server = -1;
  std::string fromClient;  // bytes of a message not yet whole
  std::string fromServer;
  int cutId = -1;  // the answer to this message id is dropped
  Cut cut;
  bool silent = false;  // held: nothing more reaches the client
};

CuttingProxy::CuttingProxy(int targetPort) : targetPort_(targetPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  sockaddr_in a = loopback(0);
  socklen_t length = sizeof a;
  int pipe[2] = {-1, -1};
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      ::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // A constructor that throws gets no destructor call, so the listener is closed by hand. The
    // pipe is created last and needs no such care.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("cutting proxy: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  wakeRead_ = pipe[0];
  wakeWrite_ = pipe[1];
  // Started last, as run() uses the listener, the pipe and the port set above.
  thread_ = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  // The thread must have ended before its sockets and the pipe are closed, or it could poll
  // descriptors that are already gone.
  thread_.join();
  for (Link& l : links_) {
    ::close(l.client);
    ::close(l.server);
  }
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string CuttingProxy::url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

void CuttingProxy::arm(Cut cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_.push_back(std::move(cut));
}

int CuttingProxy::cutsMade() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cutsMade_;
}

int CuttingProxy::forwarded(LdapOp op) {
  std::lock_guard<std::mutex> lock(mutex_);
  return forwarded_[op];
}

void CuttingProxy::dropConnections() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count at which this call's own request is done: with 3 done and 1 pending it waits for 5.
  // Must not be called from onCut, which runs in the thread that has to do the closing.
  const int done = dropsDone_ + dropRequests_ + 1;
  ++dropRequests_;
  lock.unlock();
  wake();
  lock.lock();
  changed_.wait(lock, [&] { return dropsDone_ >= done || stopping_; });
}

void CuttingProxy::wake() {
  // The pipe does not block; when it is full, a byte is already waiting and the wake-up is
  // assured.
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
}

void CuttingProxy::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (dropRequests_ > 0) {
        for (Link& l : links_) {
          ::close(l.client);
          ::close(l.server);
        }
        links_.clear();
        dropsDone_ += dropRequests_;
        dropRequests_ = 0;
        changed_.notify_all();
      }
    }
    // acceptOne() may append links that have no entry in `fds`, so only the first `polled` may be
    // matched with it. Link i has its client at 2 + 2i and its server at 3 + 2i.
    const size_t polled = links_.size();
    std::vector<pollfd> fds = {{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Link& l : links_) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    char drain[64];
    // Drained before the flags are looked at again: a request set after this read leaves its own
    // byte, so none is missed.
    while (::read(wakeRead_, drain, sizeof drain) > 0) {
    }
    if (fds[1].revents & POLLIN) acceptOne();
    std::vector<Link> kept;
    for (size_t i = 0; i < polled; ++i) {
      Link& l = links_[i];
      const short fromClient = fds[2 + 2 * i].revents;
      const short fromServer = fds[3 + 2 * i].revents;
      bool open = true;
      // Any event counts, hang-up and error included: the read in pump() then reports the end and
      // the link is closed.
      if (fromClient != 0) open = pump(l, true);
      if (open && fromServer != 0) open = pump(l, false);
      if (open) {
        kept.push_back(std::move(l));
      } else {
        ::close(l.client);
        ::close(l.server);
      }
    }
    // Links accepted in this round come after those polled.
    for (size_t i = polled; i < links_.size(); ++i) kept.push_back(std::move(links_[i]));
    links_ = std::move(kept);
  }
}

void CuttingProxy::acceptOne() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback(targetPort_);
  if (server < 0 ||
      ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    // The server is down: the client sees its connection closed at once.
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  Link link;
  link.client = client;
  link.server = server;
  links_.push_back(std::move(link));
}

bool CuttingProxy::pump(Link& link, bool fromClient) {
  char buffer[65536];
  const ssize_t n = ::read(fromClient ? link.client : link.server, buffer, sizeof buffer);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::string& pending = fromClient ? link.fromClient : link.fromServer;
  pending.append(buffer, static_cast<size_t>(n));
  // One read may hold several messages or only part of one; the rest waits in `pending` for the
  // next read.
  for (;;) {
    const size_t length = messageLength(pending);
    if (length == std::string::npos) return false;
    if (length == 0) return true;
    const std::string message = pending.substr(0, length);
    pending.erase(0, length);
    if (!(fromClient ? onRequest(link, message) : onAnswer(link, message))) return false;
  }
}

bool CuttingProxy::onRequest(Link& link, const std::string& message) {
  int id = 0;
  unsigned char tag = 0;
  if (!idAndOperation(message, &id, &tag)) return false;
  const LdapOp op = opOf(tag);
  std::unique_lock<std::mutex> lock(mutex_);
  // Only the front cut is considered, so a later one cannot fire before it. An empty `containing`
  // is found in every message.
  const bool cut = !armed_.empty() && armed_.front().op == op &&
                   message.find(armed_.front().containing) != std::string::npos;
  if (!cut) {
    ++forwarded_[op];
    lock.unlock();
    return sendAll(link.server, message);
  }
  link.cut = std::move(armed_.front());
  armed_.erase(armed_.begin());
  if (link.cut.mode == Cut::Mode::kDropRequest || link.cut.mode == Cut::Mode::kRefuse) {
    // The callback runs without the lock, so it may call arm() or the counters. The cut is counted
    // after it returns: a test that sees the count knows the callback is through.
    lock.unlock();
    if (link.cut.onCut) link.cut.onCut();
    lock.lock();
    ++cutsMade_;
    if (link.cut.mode == Cut::Mode::kDropRequest) return false;
    lock.unlock();
    const std::string answer = refusal(id, tag, link.cut.resultCode);
    return !answer.empty() && sendAll(link.client, answer);
  }
  ++forwarded_[op];
  lock.unlock();
  // From here onAnswer() finishes the cut when a message with this id comes back. Such a request
  // counts as forwarded, unlike a dropped or refused one.
  link.cutId = id;
  return sendAll(link.server, message);
}

bool CuttingProxy::onAnswer(Link& link, const std::string& message) {
  int id = 0;
  unsigned char tag = 0;
  if (!idAndOperation(message, &id, &tag)) return false;
  // The first message with the id triggers the cut; for a search that may be an entry rather than
  // the final result.
  if (link.cutId >= 0 && id == link.cutId) {
    link.cutId = -1;
    if (link.cut.onCut) link.cut.onCut();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++cutsMade_;
    }
    if (link.cut.mode == Cut::Mode::kDropAnswer) return false;
    // The server is still read and its messages discarded, so it does not block on a full socket
    // while the client waits.
    link.silent = true;
    return true;
  }
  if (link.silent) return true;
  return sendAll(link.client, message);
}

}  // namespace qor_test
