#include "service/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "host/outcome_wire.h"
#include "service/reply_bytes.h"
#include "service/response_stream.h"

namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kMaxLingerBytes = 1 << 20;
// A reply up to this size goes out from the worker that made it when the client has read all
// before it: the socket's queue is empty then and takes far more at once.
constexpr size_t kWorkerReplyBytes = 16 * 1024;

// How far ahead the connection's timer is set at most: no phase but the linger has a shorter
// time, so that only the linger's deadline needs the timer earlier than the step.
std::chrono::milliseconds timerStep(const ServiceLimits& limits) {
  return std::max(std::min(limits.receiveTimeout, limits.keepAliveTimeout),
                  std::chrono::milliseconds(1));
}

// Whether the client has read everything sent to it before.
bool nothingUnread(int fd) {
  int unread = 0;
  return ioctl(fd, TIOCOUTQ, &unread) == 0 && unread == 0;
}

// As much of `bytes` as the socket takes without waiting; how much that was.
size_t sendWithoutWaiting(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or the client went: the I/O thread's write says which
    }
  }
  return sent;
}

PeerCredentials credentialsOf(int fd) {
  PeerCredentials peer;
  ucred credentials {};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
  } else {
    // No word of the kernel: nobody. The service never guesses a client into root.
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
  }
  return peer;
}

ServiceReply busy(const char* why) {
  ServiceReply reply = refusal(503, why);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

}  // namespace

Connection::Connection(Socket socket, ServiceState& state)
    : socket_(std::move(socket)),
      state_(state),
      timer_(socket_.get_executor()),
      deadline_(timerStep(state.limits)),
      delay_(socket_.get_executor()) {}

void Connection::start() {
  peer_ = credentialsOf(socket_.native_handle());
  admitted_ = state_.counts.admit(this, weak_from_this());
  if (!admitted_) {
    state_.metrics.connectionRefused();
    respond(busy("the service has as many connections as it takes; try again"), false);
    return;
  }
  state_.metrics.connectionAccepted();
  waitForRequest(true);
}

void Connection::closeWhenIdle() {
  collectWorkerReply();
  if (busy_) {
    closing_ = true;
    // A reply held back goes now: a drain waits for no delay.
    if (delaying_) delay_.cancel();
  } else {
    close();
  }
}

void Connection::setDeadline(std::chrono::milliseconds after) {
  if (const auto at = deadline_.move(MovingDeadline::Clock::now(), after)) waitForDeadline(*at);
}

void Connection::waitForDeadline(MovingDeadline::Clock::time_point at) {
  timer_.expires_at(at);  // a wait for an earlier setting ends as aborted
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->onTimer(error);
  });
}

void Connection::onTimer(const boost::system::error_code& error) {
  if (error || closed_) return;  // set anew, or closed
  collectWorkerReply();
  if (closed_) return;
  boost::optional<MovingDeadline::Clock::time_point> next;
  // Time is up: whatever waits on the socket ends with an error, and the connection goes.
  if (deadline_.fired(MovingDeadline::Clock::now(), &next)) return close();
  if (next) waitForDeadline(*next);
}

// A new request starts with its first byte: until then the connection is idle (keep-alive);
// from then on header and body have the receive timeout together.
void Connection::waitForRequest(bool first) {
  if (closed_) return;
  if (state_.counts.draining()) return close();
  if (buffer_.size() > 0) return readRequest();  // the next request is here already
  if (readable_) {  // it came while a worker had this one
    readable_ = false;
    return readRequest();
  }
  // A new client writes its request right after its connect, so it is often here by the
  // accept: read it now rather than after a turn of the event loop.
  if (first && bytesWaiting()) return readRequest();
  setDeadline(first ? state_.limits.receiveTimeout : state_.limits.keepAliveTimeout);
  if (!watching_) watchSocket();
}

// Pending from one request's hand-over to the worker on, so that the next request's first
// byte wakes the I/O thread whether or not the worker has told it that the reply went.
void Connection::watchSocket() {
  watching_ = true;
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       self->onReadable(error);
                     });
}

void Connection::onReadable(const boost::system::error_code& error) {
  watching_ = false;
  if (closed_ || lingering_) return;  // the linger reads on its own
  // Nothing closes the connection while a worker may still write to its socket.
  if (!busy_) return error ? close() : readRequest();
  readable_ = true;
  int expected = kWithWorker;
  if (handOver_.compare_exchange_strong(expected, kReadable)) return;  // the worker will post
  if (collectWorkerReply()) waitForRequest(false);
  // Otherwise the worker's post is on its way, and goes on from here.
}

bool Connection::bytesWaiting() {
  boost::system::error_code error;
  return socket_.available(error) > 0 && !error;
}

bool Connection::collectWorkerReply() {
  if (!busy_ || handOver_.load() != kWrittenByWorker) return false;
  finishWorkerReply();
  return true;
}

void Connection::finishWorkerReply() {
  handOver_ = kPosted;
  busy_ = false;
  keepAlive_ = true;
  state_.memoryTrim.noteRequest();
  // A drain that began after the worker looked has no more requests for this connection.
  if (closing_ || state_.counts.draining()) return close();
  if (const auto at = deadline_.move(writtenAt_, state_.limits.keepAliveTimeout)) {
    waitForDeadline(*at);
  }
}

void Connection::readRequest() {
  setDeadline(state_.limits.receiveTimeout);
  parser_.emplace();
  parser_->body_limit(state_.limits.maxBodyBytes);
  parser_->header_limit(static_cast<std::uint32_t>(state_.limits.maxHeaderBytes));
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->onRead(error);
                   });
}

void Connection::onRead(const boost::system::error_code& error) {
  if (closed_) return;
  deadline_.clear();
  if (error == http::error::end_of_stream || error == net::error::operation_aborted) {
    return close();
  }
  if (error == http::error::body_limit) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kBodyTooLarge);
    return respond(refusal(413, "the request body is larger than " +
                                    std::to_string(state_.limits.maxBodyBytes) + " bytes"),
                   false);
  }
  if (error == http::error::header_limit) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kHeaderTooLarge);
    return respond(refusal(431, "the request line and headers are larger than " +
                                    std::to_string(state_.limits.maxHeaderBytes) + " bytes"),
                   false);
  }
  if (error == http::error::partial_message || error == net::error::eof ||
      error == net::error::connection_reset) {
    return close();  // the client went in the middle of its request: nobody to answer
  }
  if (error) {
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kMalformed);
    return respond(refusal(400, "malformed HTTP request: " + error.message()), false);
  }
  version_ = parser_->get().version();
  keepAlive_ = parser_->get().keep_alive();
  if (!state_.counts.startRequest(peer_.uid)) {
    parser_.reset();
    wipeBuffer();
    state_.metrics.requestRefused(ServiceMetrics::Refusal::kUidLimit);
    return respond(busy("this user has as many requests in flight as the service takes; try again"),
                   keepAlive_);
  }
  state_.metrics.requestStarted();
  dispatch();
}

void Connection::dispatch() {
  auto message = parser_->release();
  parser_.reset();
  ServiceRequest request;
  request.peer = peer_;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.contentType = std::string(message[http::field::content_type]);
  request.wantsOutcome =
      message[http::field::accept].find(kOutcomeMediaType) != boost::string_view::npos;
  request.body = std::move(message.body());
  busy_ = true;
  wipeBuffer();
  // What cannot block is answered here: no worker's wake-up on its path (inline_requests.h).
  if (std::optional<ServiceReply> reply = handleRequestInline(request, state_.services)) {
    return onReplied(*reply);
  }
  // With bytes of the next request in hand already, the worker posts when done (a watch of the
  // socket would wait for more). Set before the worker starts, which may be done at once.
  handOver_ = buffer_.size() > 0 ? kReadable : kWithWorker;
  // HTTP/1.0 knows no chunks: its replies go whole.
  std::shared_ptr<ResponseStream> stream;
  if (version_ >= 11) {
    auto writer = [self = shared_from_this()](const std::string& contentType, std::string part,
                                              ResponseStream::Done done) {
      net::post(self->socket_.get_executor(),
                [self, contentType, part = std::move(part), done = std::move(done)]() mutable {
                  self->writePart(contentType, std::move(part), done);
                });
    };
    stream = std::make_shared<ResponseStream>(
        writer, 2 * state_.limits.receiveTimeout + std::chrono::seconds(5));
  }
  // What the worker needs to write the reply itself, taken here: it touches no member that the
  // I/O thread changes.
  const int fd = socket_.native_handle();
  state_.workers.post([self = shared_from_this(), request = std::move(request), stream, fd,
                       version = version_, keepAlive = keepAlive_]() mutable {
    request.stream = stream.get();
    ServiceReply reply = handleRequest(request, self->state_.services);
    if (self->replyFromWorker(reply, fd, version, keepAlive)) return;
    self->handOver_ = kPosted;
    net::post(self->socket_.get_executor(), [self, reply = std::move(reply)]() mutable {
      self->onReplied(reply);
    });
  });
  if (const auto at = deadline_.pause(MovingDeadline::Clock::now())) waitForDeadline(*at);
  if (buffer_.size() == 0 && !watching_) watchSocket();
}

// Only a reply that the I/O thread would write at once and whole: a streamed one has its head
// out already through the I/O thread, and a held-back one waits on the connection's timer.
bool Connection::replyFromWorker(const ServiceReply& reply, int fd, unsigned version,
                                 bool keepAlive) {
  if (reply.streamed || reply.notBefore != std::chrono::steady_clock::time_point{} ||
      reply.body.size() > kWorkerReplyBytes || !nothingUnread(fd)) {
    return false;
  }
  keepAlive = keepAlive && !closing_ && !state_.counts.draining();
  std::string bytes = replyBytes(reply, version, keepAlive);
  // Out of flight before the client has its answer, as when the I/O thread writes it: a client
  // that asks again at once on another connection finds its count as it left it.
  endRequest();
  bytes.erase(0, sendWithoutWaiting(fd, bytes));
  writtenAt_ = MovingDeadline::Clock::now();
  if (bytes.empty() && keepAlive) {
    int expected = kWithWorker;
    if (handOver_.compare_exchange_strong(expected, kWrittenByWorker)) {
      tellIfDrained();  // a drain that began before the request ended waits for this
      return true;
    }
    // The I/O thread saw the socket readable meanwhile and waits for the post.
  }
  handOver_ = kPosted;
  net::post(socket_.get_executor(),
            [self = shared_from_this(), keepAlive, rest = std::move(bytes)]() mutable {
              self->onSentFromWorker(keepAlive, std::move(rest));
            });
  return true;
}

void Connection::onSentFromWorker(bool keepAlive, std::string rest) {
  busy_ = false;
  state_.memoryTrim.noteRequest();
  if (closed_) return tellIfDrained();
  // A drain that began meanwhile closes the connection after the reply all the same.
  keepAlive_ = keepAlive && !closing_ && !state_.counts.draining();
  if (rest.empty()) return onWritten(boost::system::error_code());
  // What the socket did not take at once (the client went, or stopped reading).
  outgoing_ = std::move(rest);
  writeOutgoing();
}

void Connection::endRequest() {
  state_.counts.endRequest(peer_.uid);
  state_.metrics.requestEnded();
}

// A reply held back (a failed login's floor, a failing client's delay) waits on the
// connection's own timer, and the client's request stays in flight meanwhile, so that parallel
// connections do not get around it; a drain answers at once.
void Connection::onReplied(ServiceReply& reply) {
  if (!closed_ && !state_.counts.draining() &&
      reply.notBefore > std::chrono::steady_clock::now()) {
    delaying_ = true;
    delay_.expires_at(reply.notBefore);
    delay_.async_wait([self = shared_from_this(), reply = std::move(reply)](
                          const boost::system::error_code&) mutable {
      self->delaying_ = false;
      reply.notBefore = {};
      self->onReplied(reply);
    });
    return;
  }
  busy_ = false;
  endRequest();
  state_.memoryTrim.noteRequest();
  if (closed_) return tellIfDrained();
  if (reply.streamed) return endStream(std::move(reply.body));
  respond(reply, keepAlive_ && !closing_ && !state_.counts.draining());
}

void Connection::writePart(const std::string& contentType, std::string part,
                           const std::function<void(bool)>& done) {
  if (closed_) return done(false);
  streamPart_ = std::move(part);
  auto written = [self = shared_from_this(), done](const boost::system::error_code& error,
                                                   size_t) {
    self->deadline_.clear();
    if (error) self->close();
    done(!error && !self->closed_);
  };
  auto writeChunk = [self = shared_from_this(), written]() {
    // A client that does not read its answer stops the listing and loses the connection.
    self->setDeadline(self->state_.limits.receiveTimeout);
    if (self->streamPart_.empty()) return written(boost::system::error_code(), 0);
    net::async_write(self->socket_, http::make_chunk(net::buffer(self->streamPart_)), written);
  };
  if (streaming_) return writeChunk();
  streaming_ = true;
  keepAlive_ = keepAlive_ && !closing_ && !state_.counts.draining();
  streamHead_ = StreamHead(http::status::ok, version_);
  streamHead_.set(http::field::server, "qorauthd");
  streamHead_.set(http::field::content_type, contentType);
  streamHead_.chunked(true);
  streamHead_.keep_alive(keepAlive_);
  streamWriter_.emplace(streamHead_);
  setDeadline(state_.limits.receiveTimeout);
  http::async_write_header(socket_, *streamWriter_,
                           [self = shared_from_this(), writeChunk, written](
                               const boost::system::error_code& error, size_t) {
                             if (error) return written(error, 0);
                             writeChunk();
                           });
}

void Connection::endStream(std::string last) {
  streamPart_ = std::move(last);
  setDeadline(state_.limits.receiveTimeout);
  auto ended = [self = shared_from_this()](const boost::system::error_code& error, size_t) {
    self->streaming_ = false;
    self->streamWriter_.reset();
    self->streamPart_.clear();
    self->onWritten(error);
  };
  auto writeLast = [self = shared_from_this(), ended](const boost::system::error_code& error,
                                                      size_t) {
    if (error) return ended(error, 0);
    net::async_write(self->socket_, http::make_chunk_last(), ended);
  };
  if (streamPart_.empty()) return writeLast(boost::system::error_code(), 0);
  net::async_write(socket_, http::make_chunk(net::buffer(streamPart_)), writeLast);
}

void Connection::respond(const ServiceReply& reply, bool keepAlive) {
  outgoing_ = replyBytes(reply, version_, keepAlive);
  keepAlive_ = keepAlive;
  writeOutgoing();
}

void Connection::writeOutgoing() {
  // A client that does not read its answer does not keep the connection either.
  setDeadline(state_.limits.receiveTimeout);
  net::async_write(socket_, net::buffer(outgoing_),
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->onWritten(error);
                   });
}

void Connection::onWritten(const boost::system::error_code& error) {
  deadline_.clear();
  outgoing_.clear();
  outgoing_.shrink_to_fit();
  tellIfDrained();
  if (error || closed_) return close();
  if (!keepAlive_) return lingerAndClose();
  waitForRequest(false);
}

// The draining flag first: a service that is not stopping takes no lock here.
void Connection::tellIfDrained() {
  if (state_.counts.draining() && state_.counts.drained() && state_.drained) state_.drained();
}

void Connection::lingerAndClose() {
  lingering_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(Socket::shutdown_send, ignored);
  if (lingered_ == 0) setDeadline(kLinger);
  socket_.async_read_some(net::buffer(discard_),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      size_t n) {
                            self->lingered_ += n;
                            if (error || self->closed_ || self->lingered_ > kMaxLingerBytes) {
                              return self->close();
                            }
                            self->lingerAndClose();
                          });
}

// What a request left in the read buffer is cleared: the allocator wipes the room it frees,
// and bytes of the next request, if any, move to a new room first.
void Connection::wipeBuffer() {
  if (buffer_.size() == 0) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    return;
  }
  boost::beast::basic_flat_buffer<WipingAllocator<char>> next;
  const auto pending = buffer_.data();
  auto room = next.prepare(pending.size());
  std::memcpy(room.data(), pending.data(), pending.size());
  next.commit(pending.size());
  buffer_ = std::move(next);
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  delay_.cancel();
  socket_.close(ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  state_.counts.remove(this, admitted_);
  if (admitted_) state_.metrics.connectionClosed();
}
